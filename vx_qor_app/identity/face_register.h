// Face sample registration: a student's sample photos turned into that
// student's feature database, and the check of person codes used in paths.
#pragma once

#include <string>
#include <vector>

// Builds or extends "feat.bin"/"name.list" in folder `path` (with a trailing
// slash) for `usercode` from every image below `path`. The number of faces
// detected over all images when at least one feature was saved; 0 when none
// was (no face, or none usable: the previous database stays as it was); -1
// when the recognizer or the image buffer cannot be set up, or the code is not
// a valid person code.
int RegisterImage(char* path, char* usercode);

// Appends the full paths of the image files below `path` (recursively; ".jpg",
// ".jpeg", ".JPG", ".JPEG", ".bmp", ".BMP", ".png", ".PNG", ".yuv"), each
// folder's entries in name order.
void getFiles(std::string path, std::vector<std::string>& files);

// A person code that may name a folder: 1-63 letters, digits, "_" or "-".
bool face_user_code_valid(const char* code);
