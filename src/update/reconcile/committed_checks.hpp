#pragma once
// Two reads of the reconciliation beside the committed record: the form of
// the replay watermark and whether the user has saved conversations. Both
// change nothing.

#include <filesystem>

#include "core/result.hpp"

namespace velmora::update {

// <install>/.updates/highest.json must be a watermark: a `sequence` from 1
// to 2^53 - 1 ("Invalid number: sequence") and a `digest` text ("Missing
// string: digest") of 64 lowercase hex digits ("Invalid SHA256"). The
// values are not compared with any catalog here. A missing file fails with
// the reader's text.
Result<void> check_watermark_form(const std::filesystem::path& install_root);

// Whether <data>/conversations.json lists any conversation. No file, or an
// empty `conversations` array, means none; a `conversations` member that is
// no array fails with "Invalid conversations index".
Result<bool> has_saved_conversations(const std::filesystem::path& data_root);

}  // namespace velmora::update
