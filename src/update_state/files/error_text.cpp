/*
 * Turns system error codes, a backwards clock and JSON errors into the texts the state store
 * reports.
 */
#include "update_state/files/error_text.hpp"

#include <utility>

#include "platform/basics/os_error.hpp"

namespace velmora::update_state {

std::string io_error_text(int errno_code) { return platform::os_error_text(errno_code); }

std::string time_error_text() { return "second time provided was later than self"; }

std::string json_error_text(std::string error) { return error; }

}  // namespace velmora::update_state
