#pragma once
// A test fixture holding a fresh folder with the old release installed and
// the new one staged for kTxId.

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"

namespace velmora::update::testing {

class PreparedInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto prepared = prepare_update(dir.path());
    ASSERT_TRUE(prepared) << prepared.error();
    old = prepared->old;
    fresh = prepared->fresh;
  }

  velmora::testing::TempDir dir;
  TestRelease old, fresh;
};

}  // namespace velmora::update::testing
