// Model files of the simulated face engine (sim runs and tests only).
//
// The simulated engine reads small descriptor files in place of the neural
// models: each starts with "QOR-SIM-FR <kind>"; the detection model names the
// OpenCV Haar cascade it runs. sim/provision.py lays out the same files.
#pragma once

// The Haar cascade the detection model names by default.
#define ALGO_FR_SIM_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"

// Writes the firmware and the five model files the application checks, under
// the root ("/config/dla/ipu_firmware.bin", "/customer/Desktop/fr/models/...").
// 0 or -1.
int algo_fr_sim_install_models();

// Back to power-on: forgets the initialisation and every handle.
void algo_fr_sim_reset();

// Handles currently created and not released.
int algo_fr_sim_handle_count();
