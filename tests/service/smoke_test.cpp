/*
 * Pins the command text's exact form, with its leading space.
 */
#include <gtest/gtest.h>

#include "control/process_control.h"

TEST(ServiceCommandText, JoinsActionAndService) {
  EXPECT_EQ(cvb::ServiceCommandText("stop", "CorvaneSistemasBackup"),
            " stop CorvaneSistemasBackup");
}
