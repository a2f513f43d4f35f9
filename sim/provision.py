#!/usr/bin/python3
"""Lays out a fresh root for the simulated board.

Creates the folders the board has before the application starts, the
simulated watchdog device, the provisioned identity databases (terminal number,
serial, firmware name, JT808 server) that a real device receives at the
factory, and the settings file pointing at the sim peers. Existing files are
kept, so a root can be reused across runs.
"""
import argparse
import json
import os
import shlex
import shutil
import math
import sqlite3
import struct


def provision_table(path, table, rows):
    con = sqlite3.connect(path)
    try:
        con.execute(f"CREATE TABLE IF NOT EXISTS {table} (ID INTEGER PRIMARY KEY, para TEXT, value TEXT)")
        for name, value in rows:
            if con.execute(f"SELECT 1 FROM {table} WHERE para = ?", (name,)).fetchone() is None:
                con.execute(f"INSERT INTO {table} VALUES (NULL, ?, ?)", (name, value))
        con.commit()
    finally:
        con.close()


# Face engine of the simulated board: descriptor files in place of the neural
# firmware and models; the detection model names Debian's Haar cascade.
FR_CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"
FR_MODELS = {
    "config/dla/ipu_firmware.bin": "QOR-SIM-FR ipu\n",
    "customer/Desktop/fr/models/fr_det_y24.img": f"QOR-SIM-FR det\ncascade {FR_CASCADE}\n",
    "customer/Desktop/fr/models/fr_feature_am.img": "QOR-SIM-FR feature\n",
    "customer/Desktop/fr/models/fr_cos256.img": "QOR-SIM-FR cos\n",
    "customer/Desktop/fr/models/far103_224y.img": "QOR-SIM-FR attr\n",
    "customer/Desktop/fr/models/fr_angle_y66.img": "QOR-SIM-FR quality\n",
}


def install_fr_models(root):
    for rel, text in FR_MODELS.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(text)


# Storage of the simulated board: plain files stand for the card's disk and its
# partition (see sim/bin/_storage.py); removing the disk file pulls the card.
STORAGE_DISKS = {"sd": ("dev/mmcblk0", "dev/mmcblk0p1"), "usb": ("dev/sda", "dev/sda1")}


def install_storage(root, sd_card=True, usb_disk=False):
    """Inserts the chosen disks (each with one exFAT partition) and empties the
    mount table, as a board that has just booted."""
    for kind, wanted in (("sd", sd_card), ("usb", usb_disk)):
        if not wanted:
            continue
        disk, part = (os.path.join(root, p) for p in STORAGE_DISKS[kind])
        if not os.path.exists(disk):
            open(disk, "w").close()
            with open(part, "w") as f:
                f.write("exfat\n")
    mounts = os.path.join(root, "sim/mounts")
    if os.path.exists(mounts):
        os.remove(mounts)


def install_pipeline_files(root):
    """The camera pipeline files of the board (HD and FULL HD, channels 0 and 1),
    copied when missing so a test can replace or remove them."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bt656_ini")
    dst = os.path.join(root, "customer/Desktop/bt656_ini")
    os.makedirs(dst, exist_ok=True)
    for name in sorted(os.listdir(src)):
        target = os.path.join(dst, name)
        if name.endswith(".ini") and not os.path.exists(target):
            shutil.copyfile(os.path.join(src, name), target)


# ---- Wi-Fi and modem link of the simulated board ------------------------------
# The board's start scripts, driver module and control tool, played by the
# stand-ins of sim/bin (called by absolute path, so a script run without sim/bin
# on PATH still never starts a host daemon); the networks the sim station sees;
# the modem link's byte counters, which a test may rewrite.
SIM_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin")
WIFI_SCRIPTS = {
    "customer/Desktop/wifi/STA/start_sta.sh":
        "#!/bin/sh\n# Station mode of the simulated board.\n"
        "{bin}/wpa_supplicant -B -D nl80211 -i wlan0 -c /customer/Desktop/wifi/STA/wpa_supplicant.conf\n"
        "{bin}/udhcpc -b -i wlan0\n",
    "customer/Desktop/wifi/AP/start_ap.sh":
        "#!/bin/sh\n# Access-point mode of the simulated board.\n"
        "{bin}/hostapd -B /customer/Desktop/wifi/AP/hostapd.conf\n"
        "{bin}/dnsmasq -i wlan0 --dhcp-range=192.168.4.10,192.168.4.100,12h\n",
}
SIM_NETWORKS = [
    {"ssid": "ABC", "bssid": "02:00:5e:10:00:01", "freq": 2437, "signal": -52, "psk": "@90817263"},
    {"ssid": "Truong lai xe", "bssid": "02:00:5e:10:00:02", "freq": 2412, "signal": -67, "psk": "12345678"},
    {"ssid": "Quán cà phê", "bssid": "02:00:5e:10:00:03", "freq": 5180, "signal": -80, "psk": None},
]


def install_wifi(root):
    for rel, text in WIFI_SCRIPTS.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(text.format(bin=shlex.quote(SIM_BIN)))
            os.chmod(path, 0o755)
    ko = os.path.join(root, "customer/Desktop/wifi/8733bu.ko")
    if not os.path.exists(ko):
        with open(ko, "w") as f:
            f.write("QOR-SIM Wi-Fi driver module\n")
    cli = os.path.join(root, "customer/Desktop/wifi/STA/wpa_cli")
    if not os.path.lexists(cli):
        os.symlink(os.path.join(SIM_BIN, "wpa_cli"), cli)
    nets = os.path.join(root, "sim/wifi_networks.json")
    if not os.path.exists(nets):
        with open(nets, "w", encoding="utf-8") as f:
            json.dump(SIM_NETWORKS, f, ensure_ascii=False, indent=1)
    stats = os.path.join(root, "sys/class/net/ppp0/statistics")
    os.makedirs(stats, exist_ok=True)
    for name in ("rx_bytes", "tx_bytes"):
        if not os.path.exists(os.path.join(stats, name)):
            with open(os.path.join(stats, name), "w") as f:
                f.write("0\n")


# Voice prompts of the board, in the order the voice thread plays them. The
# simulated board gets a short 16-bit mono clip per prompt: a tone whose pitch
# is distinct per prompt (a listener hears which one played; a test matches the
# samples), 20 ms fades against clicks.
VOICE_PROMPTS = [
    "bat_dau_phien_hoc_lai_xe_vui_long_khong_deo_khau_trang",
    "bat_dau_phien_hoc_that_bai",
    "ket_thuc_phien_hoc_thanh_cong",
    "ket_thuc_phien_hoc_that_bai",
    "dang_nhan_dien_hoc_vien",
    "nhan_dien_hoc_vien_thanh_cong",
    "nhan_dien_hoc_vien_that_bai",
    "mat_ket_noi_dinh_vi",
    "dinh_vi_da_ket_noi_tro_lai",
    "mat_ket_noi_internet",
    "ket_noi_internet_tro_lai",
    "mat_ket_noi_bo_nho",
    "bo_nho_da_ket_noi_tro_lai",
    "mat_ket_noi_voi_may_chu",
    "ket_noi_voi_may_chu_tro_lai",
    "mat_ket_noi_camera",
    "ket_noi_camera_tro_lai",
    "quang_duong_da_khong_thay_doi_trong_3_phut",
    "phien_hoc_da_qua_4_tieng_vui_long_dang_xuat",
    "chuan_bi_phien_hoc_qua_4_tieng",
    "da_qua_10_tieng_hoc_lai_xe_trong_ngay",
    "chuan_bi_qua_10_tieng_hoc_lai_xe_trong_ngay",
    "vui_long_quet_the_giang_vien",
    "vui_long_quet_the_hoc_vien",
    "anh_1_mat_thang_va_song_song_voi_camera",
    "anh_2_mat_thang_va_song_song_voi_camera",
    "anh_3_nghieng_mat_ve_phia_tay_trai_cua_ban",
    "anh_4_nghieng_mat_ve_phia_tay_phai_cua_ban",
    "anh_5_hoi_cui_mat_xuong_duoi",
    "anh_6_hoi_nghenh_mat_len_tren",
    "hoan_thanh_cai_dat_nhan_dang",
    "dang_cap_nhat_phan_mem",
    "cap_nhat_phan_mem_thanh_cong",
    "cap_nhat_phan_mem_that_bai",
]
VOICE_RATE = 16000
VOICE_SECONDS = 0.3


def voice_clip(index, rate=VOICE_RATE, seconds=VOICE_SECONDS):
    """PCM bytes (16-bit little-endian mono) of prompt `index`: a tone of
    400 + 40 * index Hz."""
    freq = 400.0 + 40.0 * index
    n = int(rate * seconds)
    fade = int(rate * 0.02)
    out = bytearray()
    for i in range(n):
        gain = min(1.0, i / fade, (n - 1 - i) / fade)
        out += struct.pack("<h", int(round(12000 * gain * math.sin(2 * math.pi * freq * i / rate))))
    return bytes(out)


def wav_bytes(pcm, rate=VOICE_RATE, channels=1):
    """A 44-byte canonical PCM header and the samples."""
    return (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) +
            b"data" + struct.pack("<I", len(pcm)) + pcm)


def install_voice_prompts(root, omit):
    """The prompt files under customer/Desktop/voice_warning, written when
    missing; the prompts named in `omit` are removed instead."""
    unknown = [o for o in omit if o.removesuffix(".wav") not in VOICE_PROMPTS]
    if unknown:
        raise SystemExit(f"unknown voice prompt: {', '.join(unknown)}")
    omit = {o.removesuffix(".wav") for o in omit}
    folder = os.path.join(root, "customer/Desktop/voice_warning")
    os.makedirs(folder, exist_ok=True)
    for index, name in enumerate(VOICE_PROMPTS):
        path = os.path.join(folder, name + ".wav")
        if name in omit:
            if os.path.exists(path):
                os.remove(path)
        elif not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(wav_bytes(voice_clip(index)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root", help="the root folder of the simulated board")
    ap.add_argument("--seri", default="QOR2-SIM-000000000001")
    ap.add_argument("--id-tb", default="0000730219846501")
    ap.add_argument("--firm", default="/QOR_SSR_3.3.5_37")
    ap.add_argument("--jt808-host", default="127.0.0.1")
    ap.add_argument("--jt808-port", default="6808")
    ap.add_argument("--time-ping", default="30")
    ap.add_argument("--settings", action="append", default=[],
                    help="extra settings lines section.key=value (repeatable)")
    ap.add_argument("--no-watchdog", action="store_true", help="do not create the watchdog device")
    ap.add_argument("--no-card", action="store_true",
                    help="no SD card in the slot (no dev/mmcblk0 under the root)")
    ap.add_argument("--usb-disk", action="store_true",
                    help="a USB disk attached as well (dev/sda with dev/sda1)")
    ap.add_argument("--no-fr-models", action="store_true",
                    help="do not install the face engine's firmware and model files")
    ap.add_argument("--no-voice", action="store_true", help="do not install the voice prompt files")
    ap.add_argument("--omit-voice", action="append", default=[], metavar="NAME",
                    help="leave out (remove) the prompt file NAME (e.g. vui_long_quet_the_hoc_vien; repeatable)")
    a = ap.parse_args()

    root = os.path.abspath(a.root)
    for d in ("customer/Desktop", "customer/storage", "tmp", "var", "dev", "sim",
              "sys/class/gpio", "proc/sys/vm"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    wd = os.path.join(root, "dev/watchdog")
    if not a.no_watchdog and not os.path.exists(wd):
        open(wd, "w").close()
    if not a.no_fr_models:
        install_fr_models(root)

    install_storage(root, sd_card=not a.no_card, usb_disk=a.usb_disk)
    install_pipeline_files(root)
    install_wifi(root)
    if not a.no_voice:
        install_voice_prompts(root, a.omit_voice)

    desk = os.path.join(root, "customer/Desktop")
    provision_table(os.path.join(desk, "info_device_qor.db"), "info_device",
                    [("id_tb", a.id_tb), ("seri", a.seri), ("firm_cam", a.firm), ("old_firm_cam", "")])
    provision_table(os.path.join(desk, "info_server_cam.db"), "info_server_cam",
                    [("ip_cam", a.jt808_host), ("port_cam", a.jt808_port), ("time_ping", a.time_ping)])

    settings = os.path.join(desk, "settings.ini")
    if not os.path.exists(settings) or a.settings:
        sections = {}
        for item in a.settings:
            key, _, value = item.partition("=")
            sec, _, name = key.partition(".")
            sections.setdefault(sec, []).append((name, value))
        with open(settings, "w", encoding="utf-8") as f:
            f.write("; settings of the simulated board\n")
            for sec, items in sections.items():
                f.write(f"[{sec}]\n")
                for name, value in items:
                    f.write(f"{name} = {value}\n")
                f.write("\n")


if __name__ == "__main__":
    main()
