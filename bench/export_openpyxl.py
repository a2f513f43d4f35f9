#!/usr/bin/python3
"""The session report written with openpyxl from the same session database,
for comparison with the device's exporter. Prints the seconds spent from
opening the database to the saved file (interpreter start-up and imports are
not counted), then the process CPU seconds of the same span."""
import datetime
import os
import sqlite3
import struct
import sys
import time

import openpyxl
from openpyxl.drawing.image import Image
from openpyxl.styles import Font


def f32(text):
    try:
        v = float(text)
    except (TypeError, ValueError):
        v = 0.0
    return struct.unpack("f", struct.pack("f", v))[0]


def when(t):
    return datetime.datetime.utcfromtimestamp(int(t)).strftime("%d-%m-%Y %H:%M:%S")


def kv(con, table, key):
    row = con.execute(f"SELECT value FROM {table} WHERE para = ?", (key,)).fetchone()
    return row[0] if row else ""


def export(folder, out):
    con = sqlite3.connect(os.path.join(folder, "database.db"))
    arial = Font(name="Arial")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Phiên học"

    def put(sheet, row, col, text):
        c = sheet.cell(row=row + 1, column=col + 1, value=text)
        c.font = arial

    def pic(sheet, row, col, path):
        if os.path.isfile(path):
            sheet.add_image(Image(path), "%s%d" % (chr(ord("A") + col), row + 1))

    sid = kv(con, "finish", "sessionId")
    put(ws, 0, 0, "Thông tin phiên học: %s" % sid)
    put(ws, 1, 0, "Tên học viên: %s" % kv(con, "finish", "name"))
    put(ws, 2, 0, "Mã học viên: %s" % kv(con, "finish", "code"))
    put(ws, 3, 0, "Biển số xe: %s" % kv(con, "finish", "plate"))
    put(ws, 4, 0, "Seri thiết bị: %s" % kv(con, "finish", "seri"))
    put(ws, 5, 0, "Mã giáo viên: %s" % kv(con, "finish", "teacherCode"))
    total = int(float(kv(con, "finish", "totalTime") or 0))
    put(ws, 6, 0, "Tổng thời gian: %d GIỜ %d PHÚT" % (total // 3600, total % 3600 // 60))
    put(ws, 7, 0, "Tổng quãng đường: %.2f KM" % (float(kv(con, "finish", "totalDis") or 0) / 1000))
    put(ws, 9, 0, "Thông tin điểm danh")
    put(ws, 10, 0, "Đăng nhập: %s (%s, %s)" % (when(kv(con, "start", "time") or 0),
                                              kv(con, "start", "lat"), kv(con, "start", "lng")))
    pic(ws, 11, 0, os.path.join(folder, "login.jpg"))
    put(ws, 13, 0, "Đăng xuất: %s (%s, %s)" % (when(kv(con, "finish", "time") or 0),
                                              kv(con, "finish", "lat"), kv(con, "finish", "lng")))
    pic(ws, 14, 0, os.path.join(folder, "logout.jpg"))
    put(ws, 16, 0, "Thông tin điểm danh")
    for c, h in enumerate(["STT", "Thời gian", "Tọa độ", "Vận tốc(km/h)", "Xác thực", "Ảnh"]):
        put(ws, 17, c, h)
    row = 17
    for r in con.execute("SELECT * FROM auth"):
        row += 1
        put(ws, row, 0, "%d" % (row - 17))
        put(ws, row, 1, when(r[1]))
        put(ws, row, 2, "%.7f, %.7f" % (f32(r[4]), f32(r[5])))
        put(ws, row, 3, "%.1f" % f32(r[6]))
        put(ws, row, 4, "Thành công" if str(r[7]).strip() == "1" else "Thất bại")
        pic(ws, row, 5, os.path.join(folder, r[8]))
    for col, w in zip("ABCDEF", (58, 25, 25, 15, 15, 58)):
        ws.column_dimensions[col].width = w
    for r in range(row + 1):
        ws.row_dimensions[r + 1].height = 175 if (r in (11, 14) or r > 17) else 15

    ws2 = wb.create_sheet("Hành trình xe")
    for c, h in enumerate(["STT", "Thời gian", "Tọa độ", "Vận tốc(km/h)"]):
        put(ws2, 0, c, h)
    n = 0
    for r in con.execute("SELECT * FROM gps"):
        n += 1
        put(ws2, n, 0, "%d" % n)
        put(ws2, n, 1, when(r[1]))
        put(ws2, n, 2, "%.7f, %.7f" % (f32(r[4]), f32(r[5])))
        put(ws2, n, 3, "%.1f" % f32(r[6]))
    for col, w in zip("ABCD", (5, 25, 25, 15)):
        ws2.column_dimensions[col].width = w
    con.close()
    wb.save(out)


def main():
    folder, out = sys.argv[1], sys.argv[2]
    t0, c0 = time.perf_counter(), time.process_time()
    export(folder, out)
    print("%.6f %.6f" % (time.perf_counter() - t0, time.process_time() - c0))


if __name__ == "__main__":
    main()
