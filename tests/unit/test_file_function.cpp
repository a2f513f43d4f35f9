/*
 * Tests for the file helpers: replacing a file through a ".tmp" sibling, appending, finding the
 * newest file, SHA-256, creating and clearing folders, copying with the modification time kept,
 * sending a file as an HTTP reply, measuring sizes, and copying pictures when writes fail. Each
 * test takes its paths from a test_root object through its call operator. Log lines are read back
 * from root("/var/log_main.txt"). Write faults come from a write_fault_guard, which is held for a
 * block or a loop pass, so writes made after that scope ends succeed again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "file_fault_util.h"
#include "test_root.h"

// Both outcomes of safe_write_json are checked. A success leaves exactly the new text and no
// ".tmp" file. Each failure returns -1 and leaves p as it was.
TEST(SafeWrite, ReplacesWholeOrLeavesThePreviousFile) {
  test_root root;
  std::string p = root("/customer/Desktop/a.json");
  ASSERT_EQ(safe_write_json(p.c_str(), "{\"a\": 1}"), 0);
  EXPECT_EQ(read_all(p), "{\"a\": 1}");
  // access returns nonzero when nothing exists at the name, so this asserts the temporary file was
  // moved away rather than left beside p.
  EXPECT_NE(access((p + ".tmp").c_str(), F_OK), 0);

  // The move fails (a folder stands at the temporary name's target): the
  // previous file is intact and no temporary file is left behind.
  std::string d = root("/customer/Desktop/dir.json");
  // Creating d/x makes d a non-empty folder, so the temporary file can never be renamed onto d.
  creat_folder((d + "/x").c_str());
  EXPECT_EQ(safe_write_json(d.c_str(), "{}"), -1);
  EXPECT_NE(access((d + ".tmp").c_str(), F_OK), 0);

  // Here the parent folder does not exist, so even the temporary file cannot be created.
  EXPECT_EQ(safe_write_json(root("/no/such/dir/a.json").c_str(), "{}"), -1);
  // p is read again after both failures to show that they touched only their own targets.
  EXPECT_EQ(read_all(p), "{\"a\": 1}");
}

// The temporary file is created new: a link placed under its name (to a file
// outside the folder, or dangling) is replaced, never written through, and a
// file left by an interrupted write is no obstacle.
TEST(SafeWrite, TemporaryFileNeverFollowsAPlacedLink) {
  test_root root;
  const std::string victim = root("/customer/Desktop/victim.txt");
  const std::string dangling = root("/customer/Desktop/created-through-link");
  // Table of the three writers that go through "<path>.tmp". Each lambda brings them to one
  // signature that returns 0 on success.
  struct {
    const char* name;
    int (*write)(const std::string& path);
  } writers[] = {
      {"safe_write_file",
       [](const std::string& p) { return safe_write_file(p.c_str(), "new", 3, false); }},
      {"safe_write_json", [](const std::string& p) { return safe_write_json(p.c_str(), "new"); }},
      {"copy_file_preserve",
       [](const std::string& p) {
         // copy_file_preserve needs a source, so one is written beside the target, removed after
         // the copy, and the copy's result is passed through.
         const std::string src = p + ".src";
         write_all_text(src, "new");
         int rc = copy_file_preserve(src.c_str(), p.c_str());
         unlink(src.c_str());
         return rc;
       }},
  };
  // Each writer meets two link targets: an existing file outside the folder, and a name that does
  // not exist yet, which makes the link dangling.
  for (const auto& w : writers) {
    for (const std::string& target : {victim, dangling}) {
      // State is reset on each pass so that one writer's run cannot hide another's effect: the
      // outside file is restored, the dangling target and the output are removed.
      write_all_text(victim, "precious");
      unlink(dangling.c_str());
      const std::string path = root("/tmp/out.jpg");
      unlink(path.c_str());
      // The link is placed exactly at path + ".tmp", the temporary name the writers use.
      ASSERT_EQ(symlink(target.c_str(), (path + ".tmp").c_str()), 0);
      EXPECT_EQ(w.write(path), 0) << w.name;
      EXPECT_EQ(read_all(path), "new") << w.name;
      EXPECT_EQ(read_all(victim), "precious") << w.name << " wrote through the link";
      EXPECT_FALSE(exists(dangling)) << w.name << " created a file through the link";
      struct stat st;
      // lstat does not follow links, so S_ISREG shows the link itself was not renamed into place.
      // The failing lstat on ".tmp" shows that no entry of either kind is left.
      EXPECT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << w.name;
      EXPECT_NE(lstat((path + ".tmp").c_str(), &st), 0) << w.name;
    }
    // Left over by a write that was cut short.
    const std::string path = root("/tmp/left.txt");
    // A regular ".tmp" file with stale content; the write must still succeed, and the result must
    // hold only "new".
    write_all_text(path + ".tmp", "half");
    EXPECT_EQ(w.write(path), 0) << w.name;
    EXPECT_EQ(read_all(path), "new") << w.name;
  }
}

// append_file returns 1 on success and 0 on failure. Appending the 100000-byte source twice checks
// that the first call creates dst and that both calls add the whole source.
TEST(AppendFile, AppendsWholeFileAndCreatesTarget) {
  test_root root;
  std::string src = root("/var/log_main.txt"), dst = root("/customer/storage/out.txt");
  std::string big(100000, 'x');
  write_all_text(src, big);
  EXPECT_EQ(append_file(src.c_str(), dst.c_str()), 1);
  EXPECT_EQ(append_file(src.c_str(), dst.c_str()), 1);
  EXPECT_EQ(read_all(dst), big + big);
  // A missing source and a missing target folder both give 0.
  EXPECT_EQ(append_file(root("/var/missing").c_str(), dst.c_str()), 0);
  EXPECT_EQ(append_file(src.c_str(), root("/no/dir/x").c_str()), 0);
}

TEST(LatestFile, NewestRegularFile) {
  test_root root;
  std::string d = root("/customer/storage/f");
  creat_folder(d.c_str());
  char out[4096];
  // A folder with no files gives -1.
  EXPECT_EQ(get_latest_file(d.c_str(), out, sizeof out), -1);  // empty
  write_all_text(d + "/old.txt", "1");
  write_all_text(d + "/new.txt", "2");
  creat_folder((d + "/sub").c_str());
  // Setting old.txt to 1000 s after the epoch makes new.txt, written just now, the newer file. The
  // sub folder is not a regular file, so the lookup must pass over it.
  struct timespec t[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, (d + "/old.txt").c_str(), t, 0);
  EXPECT_EQ(get_latest_file(d.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), d + "/new.txt");
  // A 5-byte buffer cannot hold the full path, so the call fails with ENAMETOOLONG instead of
  // returning a cut-off name.
  EXPECT_EQ(get_latest_file(d.c_str(), out, 5), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(get_latest_file(root("/nope").c_str(), out, sizeof out), -1);
}

TEST(Sha256, KnownDigests) {
  test_root root;
  std::string p = root("/tmp/a");
  // 64 hex digits plus the terminating NUL.
  char hash[65];
  write_all_text(p, "abc");
  ASSERT_EQ(get_sha256(p.c_str(), hash), 0);
  EXPECT_STREQ(hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty file must still hash rather than fail.
  write_all_text(p, "");
  ASSERT_EQ(get_sha256(p.c_str(), hash), 0);
  EXPECT_STREQ(hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(get_sha256(root("/tmp/missing").c_str(), hash), -1);
}

TEST(Folders, CreateClearAndRemove) {
  test_root root;
  std::string d = root("/customer/Desktop/qor/u1");
  ASSERT_EQ(creat_folder(d.c_str()), 0);
  write_all_text(d + "/a", "1");
  // The test expects creat_folder to create the missing intermediate levels, as for deep/er.
  creat_folder((d + "/deep/er").c_str());
  write_all_text(d + "/deep/er/b", "2");
  // a link out of the folder is removed, never followed
  std::string outside = root("/customer/keep.txt");
  write_all_text(outside, "keep");
  // The link inside d points at /customer, which holds keep.txt, so following it while clearing
  // would delete a file outside d.
  symlink(root("/customer").c_str(), (d + "/link").c_str());
  EXPECT_EQ(clear_folder(d.c_str()), 0);
  // clear_folder empties d but keeps d itself; only remove_path deletes the folder.
  EXPECT_EQ(access(d.c_str(), F_OK), 0);
  EXPECT_NE(access((d + "/a").c_str(), F_OK), 0);
  EXPECT_EQ(read_all(outside), "keep");
  // An empty path and "/" are refused with -1 before anything is removed.
  EXPECT_EQ(clear_folder(""), -1);
  EXPECT_EQ(clear_folder("/"), -1);
  EXPECT_EQ(remove_path(d.c_str()), 0);
  EXPECT_NE(access(d.c_str(), F_OK), 0);
}

TEST(CopyFile, KeepsModificationTime) {
  test_root root;
  std::string a = root("/tmp/a.jpg"), b = root("/tmp/b.jpg");
  write_all_text(a, "jpeg");
  // Access time and modification time are both set to one fixed second; only the modification time
  // is checked on the copy.
  struct timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, a.c_str(), t, 0);
  ASSERT_EQ(copy_file_preserve(a.c_str(), b.c_str()), 0);
  struct stat st;
  stat(b.c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(read_all(b), "jpeg");
}

TEST(SendFile, SendsHeaderAndBytesOrNotFound) {
  test_root root;
  std::string p = root("/tmp/f.bin");
  write_all_text(p, std::string("a\0b", 3));
  // send_file writes to sv[0]. Closing sv[0] after both calls lets the read loop on sv[1] stop at
  // end of stream.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  send_file(sv[0], p.c_str());
  send_file(sv[0], root("/tmp/none").c_str());
  close(sv[0]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(sv[1]);
  // The 22 bytes are the 19-byte "HTTP/1.1 200 OK\r\n\r\n" header plus "a", the embedded NUL and
  // "b". The missing file is answered with a 404 header and a fixed body.
  EXPECT_EQ(got, std::string("HTTP/1.1 200 OK\r\n\r\na\0b", 22) +
                     "HTTP/1.1 404 Not Found\r\n\r\nFile not found.");
}

TEST(FileSize, StreamPathAndText) {
  test_root root;
  std::string p = root("/tmp/s");
  write_all_text(p, "12345");
  FILE* f = std::fopen(p.c_str(), "r");
  // size_of_file must put the stream back at its start, which the fgetc that follows checks.
  EXPECT_EQ(size_of_file(f), 5);
  EXPECT_EQ(std::fgetc(f), '1');  // back at the start
  std::fclose(f);
  // A null stream gives 0, while size_of_file_v2 on a missing path gives -1.
  EXPECT_EQ(size_of_file(nullptr), 0);
  EXPECT_EQ(size_of_file_v2(p.c_str()), 5);
  EXPECT_EQ(size_of_file_v2(root("/tmp/none").c_str()), -1);
  char out[4];
  // out holds 4 bytes, so read_text_file stores at most 3 characters plus the NUL and returns 3.
  EXPECT_EQ(read_text_file(p.c_str(), out, sizeof out), 3);
  EXPECT_STREQ(out, "123");
  EXPECT_EQ(read_text_file(root("/tmp/none").c_str(), out, sizeof out), -1);
}

// A recording passes 2 GiB: its size must still be measured where off_t and long
// are 32-bit by default (the armhf board).
TEST(FileSize, FileOfMoreThan2GiB) {
  test_root root;
  std::string p = root("/tmp/big");
  write_all_text(p, "");
  // 3 × 2^30 + 5 = 3221225477, which is above 2147483647, the largest signed 32-bit value.
  // truncate extends the empty file without writing any data.
  const int64_t big = (int64_t{3} << 30) + 5;
  ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(big)), 0) << std::strerror(errno);  // sparse
  EXPECT_EQ(size_of_file_v2(p.c_str()), big);
}

TEST(CopyPicture, CopyCutShortByAFullCardLeavesNothing) {
  test_root root;
  const std::string src = root("/tmp/auth.jpg"), dst = root("/customer/storage/p.jpg");
  write_all_text(src, std::string(100000, 'p'));
  struct {
    int err;
    long long after;
  } faults[] = {{ENOSPC, 0}, {ENOSPC, 40000}, {EIO, 99999}};
  for (const auto& f : faults) {
    write_fault_guard fault(f.err, f.after);
    // errno is cleared so the check after the copy sees only a value set by this copy.
    errno = 0;
    EXPECT_EQ(copy_file_preserve(src.c_str(), dst.c_str()), -1) << f.after;
    EXPECT_EQ(errno, f.err);
    EXPECT_FALSE(exists(dst)) << f.after;
    EXPECT_FALSE(exists(dst + ".tmp")) << f.after;
  }
  // No guard is alive now, so the same copy succeeds. This shows the earlier failures came from
  // the injected faults.
  ASSERT_EQ(copy_file_preserve(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(read_all(dst), std::string(100000, 'p'));
  EXPECT_FALSE(exists(dst + ".tmp"));

  // safe_write_file likewise: the previous file stays, errno tells why.
  {
    // dst now holds the 100000-byte picture; the failed 16-byte write must leave it whole.
    write_fault_guard fault(ENOSPC, 10);
    EXPECT_EQ(safe_write_file(dst.c_str(), "0123456789abcdef", 16, false), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
  EXPECT_EQ(read_all(dst), std::string(100000, 'p'));
  EXPECT_FALSE(exists(dst + ".tmp"));
}

TEST(CopyPicture, EmptyOrMissingPictureIsNotCopied) {
  test_root root;
  const std::string empty = root("/tmp/empty.jpg"), dst = root("/customer/storage/e.jpg");
  write_all_text(empty, "");
  // copy_picture_file reports the reason through errno: ENODATA for an empty source, ENOENT for a
  // missing one, ENOTDIR when a component of the target's path is a regular file.
  EXPECT_EQ(copy_picture_file(empty.c_str(), dst.c_str()), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(copy_picture_file(root("/tmp/none.jpg").c_str(), dst.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(dst));
  // The folder of the copy is a regular file: nothing can be written there.
  const std::string pic = root("/tmp/p.jpg");
  write_all_text(pic, "jpeg");
  write_all_text(root("/customer/storage/file"), "x");
  EXPECT_EQ(copy_picture_file(pic.c_str(), root("/customer/storage/file/p.jpg").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(WriteFaultNote, RepeatedFailureIsLoggedOncePerChangeOfState) {
  test_root root;
  write_fault_state st;
  // Trace: the first 0 logs nothing. ENOSPC logs once for its three repeats, EIO once for two, and
  // the 0 after it logs one recovery. The second 0 logs nothing, and the last ENOSPC logs again,
  // which gives the counts 2, 1 and 1.
  const int steps[] = {0, ENOSPC, ENOSPC, ENOSPC, EIO, EIO, 0, 0, ENOSPC};
  for (int err : steps) write_fault_note(st, "/x/a.jpg", err);
  const std::string log = read_all(root("/var/log_main.txt"));
  EXPECT_EQ(count_of(log, "Ghi ảnh /x/a.jpg thất bại: " + std::string(std::strerror(ENOSPC))), 2u);
  EXPECT_EQ(count_of(log, "Ghi ảnh /x/a.jpg thất bại: " + std::string(std::strerror(EIO))), 1u);
  EXPECT_EQ(count_of(log, "Ghi ảnh /x/a.jpg thành công trở lại"), 1u);
}
