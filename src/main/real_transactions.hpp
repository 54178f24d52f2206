#pragma once
// The program's filling of the installer helper's transaction interface
// (installer_host/transaction_interface.hpp): the real recovery transaction
// and schema-1 intent flow, where the helper's tests hand in their own.

#include "installer_host/transaction_interface.hpp"

namespace velmora::main {

installer_host::InstallerTransactions real_installer_transactions();

}  // namespace velmora::main
