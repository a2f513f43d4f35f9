// The storage card: keeps "/customer/storage" mounted and writable (a USB disk
// when one is attached, else the SD card), carries out the partition and
// format requests of the display unit and the platform, reports capacity, and
// runs the log storage duties once a second.
//
// Every path below is a board path ("/dev/sda1", "/customer/storage"); it is
// resolved under the root here.
#pragma once

#include <cstdint>

#define SD_USB_DISK "/dev/sda"
#define SD_USB_PARTITION "/dev/sda1"
#define SD_MMC_DISK "/dev/mmcblk0"
#define SD_MMC_PARTITION "/dev/mmcblk0p1"
// Written and removed in the mounted folder to prove it takes writes.
#define SD_RW_PROBE_NAME ".qor_rw_probe"

// Starts mount_storage_process on a thread of its own; the pthread_create result.
int create_sd_card_thread();

// The card thread: one pass a second until *stop (a std::atomic<bool>*, may be
// null: forever) becomes true.
void* mount_storage_process(void* stop);

// Pass counters of the card thread.
struct sd_card_state {
  uint32_t pass = 0;         // passes since the thread started
  uint32_t usable_pass = 0;  // passes since the card became usable
};

// One pass without its sleep: the storage check (first pass, then every 5th),
// rotation and capacity while usable, the log flush (every 5th) and the memory
// status (every 15th).
void sd_card_pass(sd_card_state& st);

// The storage check: picks the disk, takes a pending partition or format
// request, then mounts or checks the partition; a vanished card is unmounted.
void sd_card_storage_check();

// 1 when a line of "df" contains the text, 2 when none does (or no output),
// -1 when df cannot be started.
int check_mounted(const char* text);

// "mount.exfat <device> <folder>"; -1 when it cannot be started, else 0.
int mount_cmd(const char* device, const char* folder);

// "umount <target>"; -1 when it cannot be started, else 0.
int umount_cmd(const char* target);

// Unmounts the partition and creates an exFAT file system on it. 0 when
// mkfs.exfat succeeded, -1 otherwise.
int format_cmd(const char* partition);

// Unmounts the storage and deletes partitions 1 and 2 of the disk with fdisk;
// fdisk's output is appended to the event log. 0.
int remove_partitions(const char* disk);

// Unmounts the storage and writes a new DOS partition table with one primary
// partition over the whole disk. 0.
int creat_partitions(const char* disk);

// Mounts the partition on the folder or checks the mounted one (a probe file
// written and removed) and sets the card status; on a fresh usable mount
// creates the standard folders. `number` has no effect. The status (1 or 2).
int mount_sd_card(const char* partition, unsigned short number, const char* folder);

// 0 when `folder` can be listed and a probe file written into it and removed;
// else -1 with errno.
int sd_card_read_write_check(const char* real_folder);
