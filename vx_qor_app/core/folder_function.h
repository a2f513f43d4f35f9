// Folder helpers ("mkdir -p", "rm -rf dir/*") as system calls.
#pragma once

// Creates the folder and its missing parents (mode 0777 & umask). 0 when the
// folder exists afterwards, -1 otherwise.
int creat_folder(const char* path);

// Removes everything inside the folder; the folder itself stays. 0 when the
// folder is empty afterwards, -1 otherwise. An empty path or "/" is refused.
int clear_folder(const char* path);

// Removes a file or a whole tree ("rm -rf path"). 0 when nothing is left.
int remove_path(const char* path);
