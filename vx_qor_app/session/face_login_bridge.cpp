/*
 * Forwards the login's face calls to the identity module, copying each const argument into a local
 * string because those entry points take mutable char pointers.
 */
#include "session/face_login_bridge.h"

#include <string>

// The identity module's registration and recogniser entry points.
int RegisterImage(char* path, char* usercode);
int face_recog_init(char* path);
int face_recog_deinit();

int login_face_register(const char* folder, const char* usercode) {
  // A null folder or usercode is passed on as an empty string, never as null.
  std::string f = folder != nullptr ? folder : "", u = usercode != nullptr ? usercode : "";
  return RegisterImage(f.data(), u.data());
}

int login_face_recog_init(const char* folder) {
  std::string f = folder != nullptr ? folder : "";
  return face_recog_init(f.data());
}

int login_face_recog_deinit() { return face_recog_deinit(); }
