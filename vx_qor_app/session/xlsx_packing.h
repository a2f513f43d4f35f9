// How the parts of a report workbook are packed into its zip archive.
//
// libxlsxwriter deflates every part at zlib's default level and offers no
// setting for it. JPEG and PNG pictures do not shrink under deflate, yet
// compressing them was half the export, and every deflate stream allocates and
// frees a quarter megabyte. The library's call that opens an archive entry is
// taken over here (the process's own definition comes first for the dynamic
// linker) and forwarded to minizip with the method chosen below; the archive
// stays a plain zip that every reader opens.
#pragma once

// The zip method (0 stored, 8 deflated) and zlib level for an archive entry.
struct xlsx_entry_packing {
  int method;
  int level;
};

// Pictures already compressed ("xl/media/*.jpeg", "*.png") are stored; every
// other part is deflated at the fastest level.
xlsx_entry_packing xlsx_packing_for(const char* entry_name);

// true once the library's entries have gone through xlsx_packing_for (the
// take-over is in effect in this process).
bool xlsx_packing_active();
