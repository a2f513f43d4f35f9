/*
 * Keeps an SD card or USB disk mounted and usable as the storage folder. A thread runs
 * sd_card_pass about once a second. Every fifth pass, sd_card_storage_check picks the USB disk if
 * present, else the MMC card, carries out any partition or format request the server flagged in
 * sd_card[0], then mounts and probes the partition. The result is flag_sd_card_status: 1 when the
 * mount is writable, 2 otherwise. This status gates the same pass's log rotation and capacity
 * update, while flag_creat_folder makes the standard folders get created once per usable mount.
 */
#include "maintenance/sd_card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/folder_function.h"
#include "core/log_storage.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/size_of_disk.h"
#include "core/terminal_cmd.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

constexpr int kCmdTimeoutMs = 30000;
// mkfs on a large card takes a while.
constexpr int kFormatTimeoutMs = 300000;
constexpr size_t kDfOutput = 16384;
constexpr size_t kFdiskOutput = 8192;

bool path_exists(const std::string& p) {
  return access(p.c_str(), F_OK) == 0;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void set_status(uint8_t status) {
  sd_card[0].flag_sd_card_status = status;
}

// fdisk fed a script, as "echo -e '<script>' | fdisk <disk>"; what it says is
// appended to the event log.
void run_fdisk(const char* disk, const std::string& script) {
  std::string dev = qor_path(disk);
  char out[kFdiskOutput];
  int status = 0;
  // The disk path goes as its own argument and the script on standard input. A spawn failure is
  // logged, and fdisk's own verdict is not checked.
  if (qor_spawn_input({"fdisk", dev}, script, kCmdTimeoutMs, out, sizeof out, &status) != 0) {
    QLOG_RED("Command fdisk %s fail\n", dev.c_str());
    return;
  }
  mdvr_append_ram_log(out, std::strlen(out));
}

void create_standard_folders(const std::string& storage) {
  creat_folder((storage + "/qor").c_str());
  for (int day = 1; day <= 31; ++day)
    creat_folder((storage + "/log/day" + std::to_string(day)).c_str());
}

void handle_disk(const char* disk, const char* partition) {
  var_sd_card& card = sd_card[0];
  // exchange(0) reads and clears each server request in one step, so each request is carried out
  // once. At most one of the three runs per check, in this order of priority.
  if (card.flag_remove_partitions_by_server.exchange(0) == 1) {
    set_status(2);
    remove_partitions(disk);
  } else if (card.flag_creat_partitions_by_server.exchange(0) == 1) {
    set_status(2);
    creat_partitions(disk);
  } else if (card.flag_format_by_server.exchange(0) == 1) {
    set_status(2);
    remove_partitions(disk);
    creat_partitions(disk);
    // A format removes and recreates the partitions before running mkfs, and clears
    // flag_creat_folder so the folders are made again on the new filesystem.
    format_cmd(partition);
    set_status(2);
    card.flag_creat_folder = 0;
  }
  // Without the partition node, for example right after the partitions were removed, the card
  // counts as unusable for this check.
  if (!path_exists(qor_path(partition))) {
    set_status(2);
    card.flag_creat_folder = 0;
    return;
  }
  mount_sd_card(partition, 0, QOR_STORAGE_DIR);
}

void update_capacity() {
  std::string storage = qor_path(QOR_STORAGE_DIR);
  // Shifted right by 20, that is, divided by 1048576 and rounded down.
  uint64_t total = total_of_disk(storage.c_str()) >> 20;
  uint64_t free_mib = free_of_disk(storage.c_str()) >> 20;
  sd_card[0].total_memory = total;
  sd_card[0].free_memory = free_mib;
  info_debug.sd_card_free_memory = static_cast<int64_t>(free_mib);
}

}  // namespace

int check_mounted(const char* text) {
  if (text == nullptr) return 2;
  char out[kDfOutput];
  int status = 0;
  // -1 when df cannot be run; 2 both when the text is not found and when it is null.
  if (qor_spawn({"df"}, kCmdTimeoutMs, out, sizeof out, &status) != 0) return -1;
  const std::string want = qor_path(text);
  // "df | grep <text>": any line that holds the text.
  const char* line = out;
  while (*line != '\0') {
    const char* end = std::strchr(line, '\n');
    size_t len = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
    // This is a substring match, so a text that is part of a longer mount line also counts as
    // mounted.
    if (std::string_view(line, len).find(want) != std::string_view::npos) return 1;
    if (end == nullptr) break;
    line = end + 1;
  }
  return 2;
}

int mount_cmd(const char* device, const char* folder) {
  qor_argv argv = {"mount.exfat", qor_path(device), qor_path(folder)};
  // Returns 0 whenever mount.exfat could be run, whatever its exit status.
  if (run_cmd(argv, kCmdTimeoutMs) == -1) return -1;
  QLOG_GREEN("Sd card: cmd: %s\n", qor_argv_text(argv).c_str());
  return 0;
}

int umount_cmd(const char* target) {
  qor_argv argv = {"umount", qor_path(target)};
  if (run_cmd(argv, kCmdTimeoutMs) == -1) return -1;
  QLOG_GREEN("Sd card: cmd: %s\n", qor_argv_text(argv).c_str());
  return 0;
}

int format_cmd(const char* partition) {
  QLOG_YELLOW("Sd card: umount %s before format\n", qor_path(partition).c_str());
  // The unmount's result is ignored, since the partition may not be mounted at all.
  umount_cmd(partition);
  qor_argv argv = {"mkfs.exfat", qor_path(partition)};
  int status = run_cmd(argv, kFormatTimeoutMs);
  if (status == -1) return -1;
  QLOG_GREEN("SD card: cmd: %s\n", qor_argv_text(argv).c_str());
  // Unlike mount and umount, success here needs a normal exit with status 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int remove_partitions(const char* disk) {
  umount_cmd(QOR_STORAGE_DIR);
  // Deletes partition 1 and then partition 2, each in its own fdisk run with a script such as
  // "d\n1\nw\n" that writes the table. Always returns 0.
  for (int part = 1; part <= 2; ++part) run_fdisk(disk, "d\n" + std::to_string(part) + "\nw\n");
  QLOG_GREEN("SD card: Đã xóa phân vùng của %s\n", qor_path(disk).c_str());
  return 0;
}

int creat_partitions(const char* disk) {
  umount_cmd(QOR_STORAGE_DIR);
  // New DOS table, one primary partition over the whole disk.
  run_fdisk(disk, "o\nn\np\n1\n\n\nw\n");
  QLOG_GREEN("SD card: Đã tạo phân vùng của %s\n", qor_path(disk).c_str());
  return 0;
}

int sd_card_read_write_check(const char* real_folder) {
  DIR* d = opendir(real_folder);
  if (d == nullptr) return -1;
  closedir(d);
  // As root, access() says yes even on a read-only mount: really write.
  std::string probe = std::string(real_folder) + "/" SD_RW_PROBE_NAME;
  // O_TRUNC lets a probe file left over from an earlier run be reused.
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  static const char kProbe[] = "qor\n";
  ssize_t w = write(fd, kProbe, sizeof kProbe - 1);
  // saved keeps the first error, checked in this order: a failed write's errno; a short write or
  // failed fsync (EIO when errno is 0); then close; then unlink. errno on return therefore names
  // the step where the probe failed.
  int saved = errno;
  bool ok = w == static_cast<ssize_t>(sizeof kProbe - 1) && fsync(fd) == 0;
  if (!ok && w >= 0) saved = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (unlink(probe.c_str()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    errno = saved;
    return -1;
  }
  return 0;
}

int mount_sd_card(const char* partition, unsigned short number, const char* folder) {
  (void)number;
  var_sd_card& card = sd_card[0];
  const std::string dir = qor_path(folder);
  const std::string part = qor_path(partition);
  // Stays 2 unless an already mounted folder passes the write probe, so a fresh mount becomes
  // usable only at a later check.
  uint8_t status = 2;
  if (!is_dir(dir)) {
    QLOG_RED("Sd card: %s does not exist\n", dir.c_str());
  } else if (check_mounted(partition) == 2) {
    // Judged at the next storage check.
    mount_cmd(partition, folder);
  } else if (sd_card_read_write_check(dir.c_str()) == 0) {
    status = 1;
  } else {
    int err = errno;
    QLOG_RED("Sd card: %s is mounted on %s but can't read write, Error code: %d, %s\n",
             part.c_str(), dir.c_str(), err, std::strerror(err));
    set_status(2);  // nobody writes there while it is remounted
    QLOG_YELLOW("Sd card: umount %s when can't read write\n", part.c_str());
    umount_cmd(partition);
    // The remount's result shows only at the next check.
    mount_cmd(partition, folder);
  }
  set_status(status);
  if (status != 1) {
    card.flag_creat_folder = 0;
    return status;
  }
  // flag_creat_folder is cleared whenever the status is not 1, so the folders are made again after
  // each remount.
  if (card.flag_creat_folder == 1) return status;
  QLOG_GREEN("Sd card: %s is mounted on %s and can read write\n", part.c_str(), dir.c_str());
  create_standard_folders(dir);
  card.flag_creat_folder = 1;
  return status;
}

void sd_card_storage_check() {
  // A USB disk is chosen over the MMC card when both are present.
  if (path_exists(qor_path(SD_USB_DISK))) {
    handle_disk(SD_USB_DISK, SD_USB_PARTITION);
  } else if (path_exists(qor_path(SD_MMC_DISK))) {
    handle_disk(SD_MMC_DISK, SD_MMC_PARTITION);
  } else {
    // The card is gone; its mount is removed if df still shows it.
    if (check_mounted(QOR_STORAGE_DIR) == 1) {
      QLOG_YELLOW("Sd card: umount %s khi tháo thẻ đột ngột\n", qor_path(QOR_STORAGE_DIR).c_str());
      umount_cmd(QOR_STORAGE_DIR);
    }
    set_status(2);
    sd_card[0].flag_creat_folder = 0;
  }
}

void sd_card_pass(sd_card_state& st) {
  // Passes 0, 5, 10 and so on run the storage check, so at one pass a second the card is checked
  // every 5 s.
  const bool every_5th = st.pass % 5 == 0;
  if (every_5th) sd_card_storage_check();

  if (sd_card[0].flag_sd_card_status == 1) {
    // usable_pass restarts at 0 whenever the card is unusable. So the day-folder rotation and the
    // capacity update run at the first usable pass, then every 600 and every 10 usable passes
    // respectively.
    if (st.usable_pass % 600 == 0)
      log_storage_rotate_day_folder(info_power.time_updated == 1, get_day_tomorrow());
    if (st.usable_pass % 10 == 0) update_capacity();
    ++st.usable_pass;
  } else {
    st.usable_pass = 0;
    // -1 marks "no usable card" in the debug info.
    info_debug.sd_card_free_memory = -1;
    sd_card[0].total_memory = 0;
    sd_card[0].free_memory = 0;
  }

  if (every_5th) log_storage_flush(log_flush_input_now());
  // RAM log status is reported every 15th pass.
  if (st.pass % 15 == 0) log_storage_ram_status();
  ++st.pass;
}

void* mount_storage_process(void* stop) {
  auto* stop_flag = static_cast<std::atomic<bool>*>(stop);
  sd_card_state st;
  qor_ticker second(1000);
  // With a null stop pointer the loop runs forever. Otherwise it ends after the pass during which
  // the flag was set. Each pass runs on this thread, so a format of up to 300 s holds up every
  // later pass.
  while (stop_flag == nullptr || !stop_flag->load()) {
    sd_card_pass(st);
    second.wait();
  }
  return nullptr;
}

int create_sd_card_thread() {
  return qor_thread_start("sd_card", mount_storage_process);
}
