// Every test sets the separator it needs: the setting is process-wide.
#pragma once

#include <gtest/gtest.h>

#include "numtext.h"

class CommaSeparator : public ::testing::Test {
  protected:
    void SetUp() override { poverka::SetDecimalSeparator(","); }
    void TearDown() override { poverka::SetDecimalSeparator(","); }
};
