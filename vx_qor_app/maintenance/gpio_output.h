// GPIO outputs of the board (camera power, speaker enable, buzzer, ...), driven
// through sysfs with plain file writes: export, direction "out", value 0/1.
#pragma once

#define GPIO_SYSFS_DIR "/sys/class/gpio"

#define GPIO_SPARE 5              // exported, never written
#define GPIO_CAM12_POWER 140      // power of cameras 1 and 2
#define GPIO_START_HIGH 139       // set high once at start
#define GPIO_RESOLUTION_PULSE 12  // pulsed low on a camera-resolution change
#define GPIO_BUZZER_A 109         // buzzer: both lines, always together
#define GPIO_BUZZER_B 144
#define GPIO_SPEAKER_ENABLE 4  // speaker amplifier enable

// 1 when the line's folder ("/sys/class/gpio/gpioN") exists.
int gpio_line_exported(int line);

// Exports the lines 5, 140, 139, 12, 109, 144 and 4, in this order, each only
// when it is not exported yet, and sets each newly exported line to output.
void init_output_gpio();

// Writes "0" or "1" to the line's value file (as "echo v > .../value"). 0 or -1.
int gpio_set_value(int line, int value);

// Camera power on/off (line 140). 0 or -1.
int gpio_pwr_cam12_on();
int gpio_pwr_cam12_off();

// Buzzer on (1) or off (0): line 109, then line 144 when the first write worked.
// 0 or -1.
int gpio_buzzer_set(int value);
