// GPIO lines through the sysfs interface. Direction and value are plain file
// writes under "<gpio_class_dir>/gpioN/"; only exporting differs by board: the
// kernel creates the line's folder, the simulated board creates it itself.
#pragma once

// Exports `line` by writing its number to "<gpio_class_dir>/export" (as
// "echo N > export" does). `gpio_class_dir` is the resolved "/sys/class/gpio".
// 0 when the line's folder exists afterwards, -1 otherwise.
int qor_gpio_export(const char* gpio_class_dir, int line);
