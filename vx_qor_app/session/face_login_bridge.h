// The face operations the login needs (sample registration, recogniser
// loading and release), in one place: the identity module provides them.
#pragma once

// Builds the feature files of `folder` (trailing slash) for `usercode` from its
// images: the number of faces found, less than 1 on failure.
int login_face_register(const char* folder, const char* usercode);

// Loads the recogniser from the feature files of `folder`. 0 = loaded.
int login_face_recog_init(const char* folder);

// Releases the recogniser. 0 = released.
int login_face_recog_deinit();
