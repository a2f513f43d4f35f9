// Pipeline files: one INI file per camera channel ("%s/bt656_ini/qor_ch%d.ini",
// or "qor_ch%d_fhd.ini" for FULL HD, under "/customer/Desktop"), keys in the
// unnamed section. Each parse adds its channel to the pipeline records
// (st_pipeline.h); the bring-up then walks them.
#pragma once

#include <iniparser.h>

#include <cstddef>

#include "media/st_pipeline.h"

// Loads `path` and fills the pipeline records. 0 when the file was loaded (a
// content error prints its message and ends that file's parse early, still 0),
// -1 when it cannot be loaded.
int ST_ParserIni(const char* path);

// Reads the display keys for every used display device and layer.
int ST_DispParserIni(dictionary* ini);

// Takes the first free stream encoder entry (from 0) for an encoder of type
// `eType` (2 H.264, 3 H.265, 4 JPEG) fed by `bind`. Its index, or -1.
int ST_IniSetVencParam(MI_U32 eType, const ST_BindParam_t* bind, MI_U32 fps);
// The same for a JPEG encoder, searching from entry 8.
int ST_IniSetVencJpgParam(MI_U32 eType, const ST_BindParam_t* bind, MI_U32 fps);

// The pipeline file of channel `ch` for the camera resolution in force
// (board path, before the root is applied).
void st_pipeline_file_path(int ch, char* out, size_t out_size);
