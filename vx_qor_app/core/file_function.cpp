/*
 * Wraps the POSIX, libcurl and OpenSSL calls that the program uses for files. Writes that must not
 * leave a partial file go to "<name>.tmp" through open_new_file and write_all; they are renamed
 * over the target only when complete, and a failure removes the temporary file and restores errno.
 * write_all passes every byte count through fault_allowance, so file_write_fault_inject can make
 * the writers built on it fail after a set number of bytes. The remaining helpers read, hash,
 * copy, append or send files and report failure through return codes.
 */
#include "core/file_function.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/mdvr_debug.h"

long size_of_file(FILE* file) {
  if (file == nullptr) {
    QLOG_RED("[%s] [%d] Can't check size of file\n", __FILE__, __LINE__);
    return 0;
  }
  // Leaves the stream positioned at its start, whatever position it had before. An ftell failure
  // (-1) is returned as 0.
  std::fseek(file, 0, SEEK_END);
  long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  return size < 0 ? 0 : size;
}

int64_t size_of_file_v2(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Discards each chunk and adds its length to the counter. Returning the full length tells curl to
// continue.
static size_t count_bytes(char*, size_t size, size_t nmemb, void* user) {
  *static_cast<unsigned long*>(user) += size * nmemb;
  return size * nmemb;
}

unsigned long get_file_size_from_url(const char* url) {
  if (url == nullptr) return static_cast<unsigned long>(-1);
  CURL* c = curl_easy_init();
  if (c == nullptr) return static_cast<unsigned long>(-1);
  unsigned long total = 0;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
  // CURLOPT_NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when it is
  // called from threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  // Without CURLOPT_FAILONERROR, an HTTP error status still ends with CURLE_OK, and the result is
  // then the length of the error body.
  return rc == CURLE_OK ? total : static_cast<unsigned long>(-1);
}

int get_latest_file(const char* folder_path, char* out_path, unsigned out_size) {
  if (folder_path == nullptr || out_path == nullptr) return -1;
  DIR* d = opendir(folder_path);
  if (d == nullptr) return -1;
  std::string best;
  struct timespec best_time = {0, 0};
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string full = std::string(folder_path) + "/" + e->d_name;
    // Paths longer than 4095 characters are skipped rather than cut.
    if (full.size() > 4095) continue;
    struct stat st;
    // stat follows links, so a link to a regular file counts, using the target's modification
    // time.
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Compares seconds, then nanoseconds, so 100.7 s beats 100.5 s. An equal time is not newer, so
    // the entry that came first in readdir's order wins.
    bool newer = !found || st.st_mtim.tv_sec > best_time.tv_sec ||
                 (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec);
    if (newer) {
      best = full;
      best_time = st.st_mtim;
      found = true;
    }
  }
  closedir(d);
  if (!found) return -1;
  // The buffer needs room for the terminator: a 10-character path needs out_size 11.
  if (best.size() + 1 > out_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(out_path, best.c_str(), best.size() + 1);
  return 0;
}

namespace {

// Injected write failure (tests): once `g_fault_budget` bytes have been
// written, writes fail with `g_fault_err`.
std::atomic<int> g_fault_err{0};
std::atomic<long long> g_fault_budget{0};

// Bytes of `len` the injected failure still lets through (all without one).
size_t fault_allowance(size_t len) {
  // Example: a budget of 10 with len 25 allows 10 bytes and leaves a budget of 0; the next call
  // allows 0, and write_all fails with the injected error. A negative budget allows nothing from
  // the start.
  if (g_fault_err.load() == 0) return len;
  long long budget = g_fault_budget.load();
  size_t allowed = budget > 0 ? static_cast<size_t>(budget) : 0;
  if (allowed > len) allowed = len;
  g_fault_budget.fetch_sub(static_cast<long long>(allowed));
  return allowed;
}

}  // namespace

void file_write_fault_inject(int err, long long after_bytes) {
  // The budget is stored before the error, so a writer that sees the new error also sees its new
  // budget.
  g_fault_budget.store(after_bytes);
  g_fault_err.store(err);
}

static int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const size_t allowed = fault_allowance(len);
    if (allowed == 0) {
      errno = g_fault_err.load();
      return -1;
    }
    // Writes at most the allowed bytes; after a partial write the loop continues with the rest.
    ssize_t w = write(fd, p, allowed);
    if (w < 0 && errno == EINTR) continue;
    // A write that stores nothing would loop forever, so it ends the call as if the device were
    // full.
    if (w == 0) errno = ENOSPC;
    if (w <= 0) return -1;
    p += w;
    len -= static_cast<size_t>(w);
  }
  return 0;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int open_new_file(const char* path, unsigned mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Two tries: one entry may be left over; one that comes back between the
  // removal and the creation is somebody else's, and the write fails.
  for (int i = 0; i < 2; ++i) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Any error other than EEXIST, such as a missing folder, returns at once with errno as open
    // set it.
    if (fd >= 0 || errno != EEXIST) return fd;
    // ENOENT means the entry went away by itself; the second try then creates the file.
    if (unlink(path) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;
  return -1;
}

int safe_write_file(const char* path, const void* data, size_t len, bool sync) {
  if (path == nullptr || (data == nullptr && len != 0)) return -1;
  std::string tmp = std::string(path) + ".tmp";
  int fd = open_new_file(tmp.c_str(), 0644);
  if (fd < 0) return -1;
  // The first error is kept in err, because close, rename and unlink below can overwrite errno.
  bool ok = write_all(fd, data, len) == 0 && (!sync || fsync(fd) == 0);
  int err = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename replaces `path` in one step, since the temporary file lies beside it on the same file
  // system.
  if (ok && std::rename(tmp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

int safe_write_json(const char* path, const char* json_body) {
  if (json_body == nullptr) return -1;
  // The terminating zero is not written. The file is synced, because safe_write_file syncs by
  // default.
  return safe_write_file(path, json_body, std::strlen(json_body));
}

static void sync_parent_dir(const char* path) {
  std::string copy(path);
  // dirname may modify its argument, hence the copy. Syncing the folder makes the new or grown
  // entry lasting, and failures here are ignored.
  const char* dir = dirname(copy.data());
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

int append_file(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  // dst is appended to and never truncated, so its earlier content stays before the copied bytes.
  int out = open(dst, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    return 0;
  }
  char buf[32768];
  int ok = 1;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = 0;
      break;
    }
    if (n == 0) break;
    if (write_all(out, buf, static_cast<size_t>(n)) != 0) {
      ok = 0;
      break;
    }
  }
  // dst is synced even after a failed read or write, so whatever was appended reaches the media.
  // The folder is synced only on success.
  if (fsync(out) != 0) ok = 0;
  close(out);
  close(in);
  if (ok) sync_parent_dir(dst);
  // An empty src still returns 1, and dst is created when it is missing.
  return ok;
}

int copy_file_preserve(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  if (fstat(in, &st) != 0) {
    const int err = errno;
    close(in);
    errno = err;
    return -1;
  }
  // Under a temporary name, renamed when whole: a full card or a failed write
  // leaves no cut picture under `dst`.
  const std::string tmp = std::string(dst) + ".tmp";
  // The source's permission bits are requested here, but the umask can reduce them, so the fchmod
  // below sets them exactly.
  int out = open_new_file(tmp.c_str(), st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    close(in);
    errno = err;
    return -1;
  }
  char buf[32768];
  int err = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (write_all(out, buf, static_cast<size_t>(n)) != 0) {
      err = errno;
      break;
    }
  }
  fchmod(out, st.st_mode & 07777);
  // Access and modification times are copied from the source's stat.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(out, times);
  if (close(out) != 0 && err == 0) err = errno;
  close(in);
  // The file is renamed only when reading, writing and closing all succeeded. Otherwise the
  // temporary file is removed and the first error is restored.
  if (err == 0 && std::rename(tmp.c_str(), dst) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

int copy_picture_file(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  struct stat st;
  // A failed stat returns with errno as stat set it. stat follows links.
  if (stat(src, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    // An empty picture is no picture: nothing to keep as evidence.
    errno = ENODATA;
    return -1;
  }
  return copy_file_preserve(src, dst);
}

void write_fault_note(write_fault_state& st, const char* what, int err) {
  // exchange stores the new state and returns the old one in one step. Example: the sequence EIO,
  // EIO, 0 logs the first failure and the recovery but nothing for the second EIO, while ENOSPC
  // after EIO logs again.
  const int before = st.err.exchange(err);
  if (before == err) return;
  if (err != 0)
    QLOG_RED("Ghi ảnh %s thất bại: %s\n", what, std::strerror(err));
  else
    QLOG_GREEN("Ghi ảnh %s thành công trở lại\n", what);
}

int get_sha256(const char* file, char* out_hash) {
  if (file == nullptr || out_hash == nullptr) return -1;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    close(fd);
    return -1;
  }
  // Reads in 64 KiB pieces, so a large file is hashed without loading it whole.
  char buf[65536];
  int rc = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (rc == 0 && EVP_DigestFinal_ex(ctx, md, &md_len) != 1) rc = -2;
  EVP_MD_CTX_free(ctx);
  if (rc != 0) return rc;
  static const char hex[] = "0123456789abcdef";
  // Each byte becomes two digits, high half first, so 0xa3 gives "a3". A SHA-256 digest of 32
  // bytes gives 64 digits.
  for (unsigned i = 0; i < md_len; ++i) {
    out_hash[2 * i] = hex[md[i] >> 4];
    out_hash[2 * i + 1] = hex[md[i] & 0xF];
  }
  out_hash[2 * md_len] = '\0';
  return 0;
}

int read_text_file(const char* path, char* out, unsigned out_size) {
  if (path == nullptr || out == nullptr || out_size == 0) return -1;
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  // A longer file is cut at out_size-1 bytes without an error. A zero byte in the file ends the
  // string early, although the count still includes it.
  size_t n = std::fread(out, 1, out_size - 1, f);
  out[n] = '\0';
  std::fclose(f);
  return static_cast<int>(n);
}

static void send_all(int sock, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. Any error ends
    // the send without being reported.
    ssize_t w = send(sock, p, len, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    len -= static_cast<size_t>(w);
  }
}

void send_file(int client_socket, const char* file_path) {
  int fd = file_path != nullptr ? open(file_path, O_RDONLY | O_CLOEXEC) : -1;
  struct stat st;
  // A folder or any other non-regular file also gets the 404 reply.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    static const char nf[] = "HTTP/1.1 404 Not Found\r\n\r\nFile not found.";
    send_all(client_socket, nf, sizeof nf - 1);
    return;
  }
  static const char ok[] = "HTTP/1.1 200 OK\r\n\r\n";
  // No length header is sent; the body is the raw file bytes.
  send_all(client_socket, ok, sizeof ok - 1);
  char buf[32768];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    send_all(client_socket, buf, static_cast<size_t>(n));
  }
  close(fd);
}

int write_text_to_file(const char* path, const char* text) {
  if (path == nullptr || text == nullptr) return -1;
  // The file is opened and truncated in place with no temporary file, so a failed write leaves it
  // partly written.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = write_all(fd, text, std::strlen(text));
  close(fd);
  return rc;
}

void sync_all() {
  sync();
}
