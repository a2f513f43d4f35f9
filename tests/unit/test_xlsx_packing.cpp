// How the report's archive is packed: pictures stored as they are, the other
// parts deflated. The archive is read back from its central directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/folder_function.h"
#include "session/excel_writer.h"
#include "session/xlsx_packing.h"
#include "test_root.h"

namespace {

// Reads `bytes` bytes starting at `at` as a little-endian number, walking from the highest byte
// down so earlier bytes end up lower: the bytes 50 4B 05 06 give 0x06054b50, the
// end-of-central-directory signature.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// One central-directory record as read back; `method` is the zip compression method, 0 for stored
// and 8 for deflated.
struct zip_entry {
  std::string name;
  int method;
  std::string data;  // the bytes as stored (compressed when deflated)
};

// The entries of a zip archive (no zip64, no archive comment: as written here).
std::vector<zip_entry> zip_entries(const std::string& zip) {
  std::vector<zip_entry> out;
  // The end-of-central-directory record is 22 bytes, and with no archive comment it ends the file
  // exactly, so anything shorter or lacking its signature yields no entries.
  if (zip.size() < 22) return out;
  const size_t eocd = zip.size() - 22;
  if (le(zip, eocd, 4) != 0x06054b50) return out;
  // Offset 10 of that record holds the total entry count and offset 16 the start of the central
  // directory.
  const uint32_t count = le(zip, eocd + 10, 2);
  size_t at = le(zip, eocd + 16, 4);
  for (uint32_t i = 0; i < count && at + 46 <= zip.size(); ++i) {
    // Stops at the first record without the central-file-header signature rather than misreading
    // what follows.
    if (le(zip, at, 4) != 0x02014b50) break;
    // Central header fields: compressed size at 20, name, extra and comment lengths at 28, 30 and
    // 32, and the local header offset at 42; the name follows the 46 fixed bytes.
    const uint32_t name_len = le(zip, at + 28, 2), extra = le(zip, at + 30, 2),
                   comment = le(zip, at + 32, 2), size = le(zip, at + 20, 4),
                   local = le(zip, at + 42, 4);
    zip_entry e{zip.substr(at + 46, name_len), static_cast<int>(le(zip, at + 10, 2)), ""};
    // Data starts after the local header's 30 fixed bytes plus its own name and extra lengths,
    // which are read from the local header because its extra field may differ in length from the
    // central one.
    const size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    e.data = zip.substr(data, size);
    out.push_back(e);
    at += 46 + name_len + extra + comment;
  }
  return out;
}

void write_picture(const std::string& path, int n) {
  // A 640x360 flat-colour picture with a white disc whose position depends on n, so each call
  // writes different content and the three files can be told apart below.
  cv::Mat img(360, 640, CV_8UC3, cv::Scalar(30, 90, 150));
  cv::circle(img, cv::Point(100 + 50 * n, 180), 80, cv::Scalar(255, 255, 255), -1);
  ASSERT_TRUE(cv::imwrite(path, img));
}

}  // namespace

TEST(XlsxPacking, MethodPerEntry) {
  struct {
    const char* name;
    int method, level;
  } cases[] = {
      {"xl/media/image1.jpeg", 0, 0},
      {"xl/media/image12.png", 0, 0},
      {"xl/media/image3.jpg", 0, 0},
      {"xl/media/image2.bmp", 8, 1},  // compresses well
      {"xl/worksheets/sheet1.xml", 8, 1},
      {"xl/sharedStrings.xml", 8, 1},
      {"[Content_Types].xml", 8, 1},
      {"docProps/image.jpeg", 8, 1},  // not a picture part
      {"", 8, 1},
  };
  for (const auto& c : cases) {
    // Only names under xl/media/ ending in .jpeg, .png or .jpg are stored at level 0; a .bmp
    // picture, a .jpeg outside xl/media/ and the empty name are all deflated at level 1.
    const xlsx_entry_packing p = xlsx_packing_for(c.name);
    EXPECT_EQ(p.method, c.method) << c.name;
    EXPECT_EQ(p.level, c.level) << c.name;
  }
  // A null name takes the same deflate path as the empty name.
  EXPECT_EQ(xlsx_packing_for(nullptr).method, 8);
}

TEST(XlsxPacking, ReportStoresEachPictureAsItsFileAndDeflatesTheRest) {
  // Builds a session folder with a database and three JPEG pictures; the auth row's FilePathLocal
  // names image/a.jpg, so the report is expected to embed all three.
  test_root root;
  const std::string folder = root("/customer/storage/qor/2025/3/7/HV001/S-100");
  creat_folder((folder + "/image").c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/database.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE finish (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);"
                   "INSERT INTO finish VALUES(NULL,'code','HV001'),(NULL,'sessionId','S-100');"
                   "CREATE TABLE start (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);"
                   "CREATE TABLE auth(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,"
                   "Lat TEXT,Lng TEXT,Speed TEXT,Status TEXT,FilePathLocal TEXT,"
                   "TeacherCode TEXT,Sent INTEGER);"
                   "INSERT INTO auth VALUES('x',1741392290,'HV001','0','21','105','30','1',"
                   "'image/a.jpg','GV001',1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  write_picture(folder + "/login.jpg", 0);
  write_picture(folder + "/logout.jpg", 1);
  write_picture(folder + "/image/a.jpg", 2);

  // The report is read from HV001_S-100.csv and parsed as a zip archive despite that extension.
  ASSERT_EQ(export_excel_report(folder.c_str()), 0);
  EXPECT_TRUE(xlsx_packing_active());
  const std::vector<zip_entry> entries = zip_entries(read_all(folder + "/HV001_S-100.csv"));
  ASSERT_FALSE(entries.empty());
  std::multiset<std::string> stored;
  int deflated = 0;
  for (const zip_entry& e : entries) {
    // rfind from position 0 can only match at the start, so this is a prefix test for xl/media/.
    if (e.name.rfind("xl/media/", 0) == 0) {
      EXPECT_EQ(e.method, 0) << e.name;
      // Stored entries hold the raw bytes, so they compare directly with the source files.
      stored.insert(e.data);
    } else {
      EXPECT_EQ(e.method, 8) << e.name;
      ++deflated;
    }
  }
  // A multiset ignores entry order but counts duplicates, so equality means each source picture
  // appears byte-for-byte exactly once.
  EXPECT_EQ(stored, (std::multiset<std::string>{read_all(folder + "/login.jpg"),
                                                read_all(folder + "/logout.jpg"),
                                                read_all(folder + "/image/a.jpg")}));
  EXPECT_GE(deflated, 8);  // content types, relations, workbook, sheets, styles, ...
}
