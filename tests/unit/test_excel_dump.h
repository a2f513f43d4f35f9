// The session report as a reader sees it: openpyxl (Debian's python3) dumps
// the workbook to JSON for the report tests.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/terminal_cmd.h"
#include "test_root.h"

namespace report_dump_detail {
// Dumps what a reader of the workbook sees: sheet names, every cell's text,
// the fonts of written cells, custom column widths, row heights and the cells
// the pictures are anchored at.
inline const char* kDumpScript = R"PY(
import json, sys, openpyxl
from openpyxl.utils import get_column_letter
# The report keeps its ".csv" name; openpyxl goes by the name unless given a file.
wb = openpyxl.load_workbook(open(sys.argv[1], "rb"))
out = {"sheets": wb.sheetnames}
for ws in wb.worksheets:
    cells, fonts = {}, set()
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                cells[c.coordinate] = c.value
                fonts.add(c.font.name)
    out[ws.title] = {
        "cells": cells,
        "fonts": sorted(fonts),
        "widths": {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth},
        "heights": {str(k): d.height for k, d in ws.row_dimensions.items() if d.height is not None},
        "images": sorted("%s%d" % (get_column_letter(i.anchor._from.col + 1), i.anchor._from.row + 1)
                         for i in ws._images),
        "max_row": ws.max_row,
        "default_height": ws.sheet_format.defaultRowHeight,
    }
print(json.dumps(out, ensure_ascii=False))
)PY";
}  // namespace report_dump_detail

// Runs the dump script (written into `scratch_dir`) on the workbook `xlsx`;
// the parsed JSON (free with cJSON_Delete), or null after a test failure.
inline cJSON* report_dump(const std::string& scratch_dir, const std::string& xlsx) {
  std::string script = scratch_dir + "/dump_report.py";
  write_all_text(script, report_dump_detail::kDumpScript);
  std::vector<char> out(1 << 20);
  int status = 0;
  EXPECT_EQ(qor_spawn({"/usr/bin/python3", script, xlsx}, 60000, out.data(), out.size(), &status),
            0);
  EXPECT_EQ(status, 0);
  cJSON* j = cJSON_Parse(out.data());
  EXPECT_NE(j, nullptr) << out.data();
  return j;
}

// Text of one cell of a dumped sheet ("<none>" when empty).
inline std::string report_cell(const cJSON* sheet, const char* ref) {
  const cJSON* c =
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(sheet, "cells"), ref);
  return cJSON_IsString(c) ? c->valuestring : (c == nullptr ? "<none>" : "<not text>");
}

// A list member of a dumped sheet ("sheets", "fonts", "images").
inline std::vector<std::string> report_strings(const cJSON* sheet, const char* key) {
  std::vector<std::string> v;
  const cJSON* a = cJSON_GetObjectItemCaseSensitive(sheet, key);
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, a) v.push_back(e->valuestring);
  return v;
}
