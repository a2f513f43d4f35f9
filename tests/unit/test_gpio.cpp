// GPIO outputs: export order, kept directions, values, the camera power cycle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "maintenance/gpio_output.h"
#include "maintenance/gpio_process.h"
#include "test_root.h"

namespace {

// Every test gets a fresh root and the gpio folder under it, so "export" is a plain file that
// collects the lines written to it.
struct gpio_fixture : ::testing::Test {
  test_root root;
  void SetUp() override { creat_folder(gpio("").c_str()); }
  std::string gpio(const std::string& rel) { return root("/sys/class/gpio" + rel); }
};

}  // namespace

TEST_F(gpio_fixture, ExportsEveryOutputInOrder) {
  init_output_gpio();
  // The lines are written to export in this order, one per line, and each line's direction is then
  // set to "out".
  EXPECT_EQ(read_all(gpio("/export")), "5\n140\n139\n12\n109\n144\n4\n");
  for (int line : {5, 140, 139, 12, 109, 144, 4}) {
    EXPECT_EQ(gpio_line_exported(line), 1) << line;
    EXPECT_EQ(read_all(gpio("/gpio" + std::to_string(line) + "/direction")), "out\n") << line;
  }
}

TEST_F(gpio_fixture, AlreadyExportedLineKeepsItsDirectionAndStillPowerCycles) {
  // An existing gpio140 folder counts as already exported: 140 is left out of export and its "in"
  // direction is kept.
  creat_folder(gpio("/gpio140").c_str());
  write_all_text(gpio("/gpio140/direction"), "in\n");
  write_all_text(gpio("/gpio140/value"), "1\n");
  gpio_startup_sequence(0);
  EXPECT_EQ(read_all(gpio("/export")), "5\n139\n12\n109\n144\n4\n");
  EXPECT_EQ(read_all(gpio("/gpio140/direction")), "in\n");
  // The value ends at 1 because the camera line is switched off and then on again; the log order
  // below checks that.
  EXPECT_EQ(read_all(gpio("/gpio140/value")), "1\n");
  EXPECT_EQ(read_all(gpio("/gpio139/value")), "1\n");
  std::string log = read_all(root("/var/log_main.txt"));
  size_t off = log.find("Turn off camera\n");
  size_t on = log.find("Turn on camera\n");
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(on, std::string::npos);
  EXPECT_LT(off, on);
}

TEST_F(gpio_fixture, ValuesAndBuzzer) {
  init_output_gpio();
  EXPECT_EQ(gpio_pwr_cam12_off(), 0);
  EXPECT_EQ(read_all(gpio("/gpio140/value")), "0\n");
  EXPECT_EQ(gpio_pwr_cam12_on(), 0);
  EXPECT_EQ(read_all(gpio("/gpio140/value")), "1\n");
  EXPECT_EQ(gpio_buzzer_set(1), 0);
  EXPECT_EQ(read_all(gpio("/gpio109/value")), "1\n");
  EXPECT_EQ(read_all(gpio("/gpio144/value")), "1\n");
  EXPECT_EQ(gpio_buzzer_set(0), 0);
  EXPECT_EQ(read_all(gpio("/gpio144/value")), "0\n");
}

TEST_F(gpio_fixture, UnexportedLineIsNeverWritten) {
  // Without a gpio140 folder the write fails, and no folder or file is created for the line.
  EXPECT_EQ(gpio_set_value(140, 1), -1);
  struct stat st;
  EXPECT_NE(stat(gpio("/gpio140").c_str(), &st), 0);
  // The buzzer's second line follows only when the first was written.
  creat_folder(gpio("/gpio144").c_str());
  EXPECT_EQ(gpio_buzzer_set(1), -1);
  EXPECT_NE(stat(gpio("/gpio144/value").c_str(), &st), 0);
}
