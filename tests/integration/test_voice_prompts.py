"""Voice prompts: the real binary playing the prompts asked through the device
API on the simulated board's audio output; and the tools that make this
visible, the clips sim/provision.py lays out (16-bit PCM, one pitch per
prompt, a switch to leave one out) and sim/voice_capture.py, which names the
captured playbacks in order."""
import json
import os
import shutil
import struct
import subprocess
import sys
import time

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until
from test_device_api import exchange, wait_serving

sys.path.insert(0, os.path.join(SOURCE_DIR, "sim"))
import voice_capture  # noqa: E402

FOLDER = "/customer/Desktop/voice_warning"

# The prompt files the voice thread plays.
PROMPTS = """bat_dau_phien_hoc_lai_xe_vui_long_khong_deo_khau_trang bat_dau_phien_hoc_that_bai
ket_thuc_phien_hoc_thanh_cong ket_thuc_phien_hoc_that_bai dang_nhan_dien_hoc_vien
nhan_dien_hoc_vien_thanh_cong nhan_dien_hoc_vien_that_bai mat_ket_noi_dinh_vi
dinh_vi_da_ket_noi_tro_lai mat_ket_noi_internet ket_noi_internet_tro_lai mat_ket_noi_bo_nho
bo_nho_da_ket_noi_tro_lai mat_ket_noi_voi_may_chu ket_noi_voi_may_chu_tro_lai mat_ket_noi_camera
ket_noi_camera_tro_lai quang_duong_da_khong_thay_doi_trong_3_phut
phien_hoc_da_qua_4_tieng_vui_long_dang_xuat chuan_bi_phien_hoc_qua_4_tieng
da_qua_10_tieng_hoc_lai_xe_trong_ngay chuan_bi_qua_10_tieng_hoc_lai_xe_trong_ngay
vui_long_quet_the_giang_vien vui_long_quet_the_hoc_vien anh_1_mat_thang_va_song_song_voi_camera
anh_2_mat_thang_va_song_song_voi_camera anh_3_nghieng_mat_ve_phia_tay_trai_cua_ban
anh_4_nghieng_mat_ve_phia_tay_phai_cua_ban anh_5_hoi_cui_mat_xuong_duoi anh_6_hoi_nghenh_mat_len_tren
hoan_thanh_cai_dat_nhan_dang dang_cap_nhat_phan_mem cap_nhat_phan_mem_thanh_cong
cap_nhat_phan_mem_that_bai""".split()


def header(path):
    with open(path, "rb") as f:
        h = f.read(44)
    riff, _, wave, fmt, fmt_len, tag, channels, rate, _, _, bits, data, data_len = struct.unpack(
        "<4sI4s4sIHHIIHH4sI", h)
    return dict(riff=riff, wave=wave, fmt=fmt, fmt_len=fmt_len, tag=tag, channels=channels, rate=rate,
                bits=bits, data=data, data_len=data_len, size=os.path.getsize(path))


def test_every_prompt_is_a_distinct_16_bit_clip(board):
    clips = set()
    for name in PROMPTS:
        h = header(board.path(f"{FOLDER}/{name}.wav"))
        assert (h["riff"], h["wave"], h["fmt"], h["data"]) == (b"RIFF", b"WAVE", b"fmt ", b"data"), name
        assert (h["fmt_len"], h["tag"], h["channels"], h["bits"], h["rate"]) == (16, 1, 1, 16, 16000), name
        assert h["size"] == 44 + h["data_len"] and h["size"] > 1024, name
        with open(board.path(f"{FOLDER}/{name}.wav"), "rb") as f:
            clips.add(f.read()[44:])
    assert len(clips) == len(PROMPTS)
    assert sorted(os.listdir(board.path(FOLDER))) == sorted(n + ".wav" for n in PROMPTS)


def test_one_prompt_can_be_left_out(board):
    board.provision("--omit-voice", "vui_long_quet_the_hoc_vien")
    assert not os.path.exists(board.path(f"{FOLDER}/vui_long_quet_the_hoc_vien.wav"))
    assert os.path.exists(board.path(f"{FOLDER}/vui_long_quet_the_giang_vien.wav"))
    board.provision()  # back again
    assert os.path.exists(board.path(f"{FOLDER}/vui_long_quet_the_hoc_vien.wav"))
    bad = subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "sim", "provision.py"), board.root,
                          "--omit-voice", "no_such_prompt"], capture_output=True, text=True)
    assert bad.returncode != 0 and "unknown voice prompt: no_such_prompt" in bad.stderr


def test_captures_are_named_in_playing_order(board):
    audio = board.path("/sim/audio")
    os.makedirs(audio, exist_ok=True)
    # As the simulated output writes them: the clip, then silence.
    for n, name in ((2, "mat_ket_noi_camera"), (10, "vui_long_quet_the_hoc_vien"), (3, "dang_nhan_dien_hoc_vien")):
        with open(board.path(f"{FOLDER}/{name}.wav"), "rb") as f:
            data = f.read()
        with open(os.path.join(audio, f"ao0_{n}.wav"), "wb") as f:
            f.write(data + bytes(20480))
    shutil.copy(board.path(f"{FOLDER}/mat_ket_noi_camera.wav"), os.path.join(audio, "notes.wav"))
    with open(os.path.join(audio, "ao0_11.wav"), "wb") as f:
        f.write(bytes(44) + b"\x01\x02" * 600)
    got = [(n, name) for n, name, _ in voice_capture.played_prompts(board.root)]
    assert got == [(2, "mat_ket_noi_camera"), (3, "dang_nhan_dien_hoc_vien"), (10, "vui_long_quet_the_hoc_vien"),
                   (11, "?")]
    out = subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "sim", "voice_capture.py"), board.root],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert [line.split()[:2] for line in out] == [["2", "mat_ket_noi_camera"], ["3", "dang_nhan_dien_hoc_vien"],
                                                  ["10", "vui_long_quet_the_hoc_vien"], ["11", "?"]]


def test_the_device_plays_each_prompt_asked_for_once_and_whole(board, app_factory):
    """Sample-picture prompts asked through the device API, one played per
    voice round in the order asked: each capture is the prompt's own clip
    at its own rate, followed by silence only. A prompt whose file is missing
    is logged and plays nothing; a number outside 1..7 is refused."""
    missing = "anh_2_mat_thang_va_song_song_voi_camera"
    want = ["anh_1_mat_thang_va_song_song_voi_camera", "hoan_thanh_cai_dat_nhan_dang"]
    port = free_port()
    board.provision(f"--settings=device_api.port={port}", "--omit-voice", missing)
    app_factory(board).start()
    wait_serving(port)
    for num, status in (("1", 1), ("2", 1), ("7", 1), ("8", 0), ("0", 0)):
        reply = exchange(port, f"GET /api/Sound/Notification?Num={num} HTTP/1.1\r\n\r\n".encode())
        assert json.loads(reply.split(b"\r\n\r\n", 1)[1]) == {"status": status}, (num, reply)

    def played():
        return [name for _, name, _ in voice_capture.played_prompts(board.root)]
    # The voice thread begins 10 s after the start, then one round a second.
    try:
        wait_until(lambda: played() == want and board.log().count("Phát âm thanh cảnh báo xong") == 2,
                   timeout=40, what="the prompts")
    except AssertionError:
        assert played() == want, [l for l in board.log().splitlines() if "Phát âm thanh" in l]
        raise
    clips = {name: board.path(f"{FOLDER}/{name}.wav") for name in want}
    for (_, name, path) in voice_capture.played_prompts(board.root):
        h, clip = header(path), header(clips[name])
        assert (h["tag"], h["channels"], h["rate"], h["bits"]) == (1, 1, clip["rate"], 16), name
        with open(path, "rb") as f:
            data = f.read()[44:]
        assert data[clip["data_len"]:] == bytes(len(data) - clip["data_len"]), f"{name}: more than the clip"
    log = board.log()
    lines = [log.index(f"Phát âm thanh cảnh báo: {board.path(FOLDER)}/{want[0]}.wav"),
             log.index(f"Phát âm thanh cảnh báo lỗi (Không có file): {board.path(FOLDER)}/{missing}.wav"),
             log.index(f"Phát âm thanh cảnh báo: {board.path(FOLDER)}/{want[1]}.wav")]
    assert lines == sorted(lines)
    time.sleep(2)  # two more rounds: nothing is played again
    assert played() == want
