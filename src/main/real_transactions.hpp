#pragma once
// The installation work the installer helper drives, filled with the
// program's own recovery transaction and schema-1 intent flow.

#include "installer_host/installer_transactions.hpp"

namespace velmora::main {

installer_host::InstallerTransactions installer_transactions();

}  // namespace velmora::main
