// Start-up of the board outputs: export the GPIO lines and power-cycle the
// cameras. Runs in the caller's thread (the main thread during start-up).
#pragma once

// Pause between camera power off and on at start.
#define GPIO_CAMERA_OFF_MS 3000

// Exports the outputs, sets line 139 high, turns the cameras off ("Turn off
// camera\n"), pauses 3 s and turns them on again ("Turn on camera\n"). Starts no
// thread despite its name; returns 0.
int create_gpio_thread();

// The same sequence with the pause given in milliseconds.
void gpio_startup_sequence(unsigned camera_off_ms);
