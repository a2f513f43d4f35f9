// Session report: a workbook with the session summary, the login and logout
// pictures and one row per face verification (sheet "Phiên học"), and the GNSS
// track (sheet "Hành trình xe"), read from the session database.
#pragma once

// Writes "<folder>/<code>_<sessionId>.csv" (an xlsx workbook, named as the
// upload expects). 0 when the workbook was written, -1 on a database failure
// or when the file could not be written.
int export_excel_report(const char* folder);
