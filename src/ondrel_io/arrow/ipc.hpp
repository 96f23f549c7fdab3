#pragma once
// Arrow IPC files (the file format, not the stream) as tables.
#include <string>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_io::ipc {

// Every record batch of the file, in footer order, as one table; dictionary
// columns arrive as the texts of their values. Takes over `fd` (closed on
// every path). Throws IoError (ArrowParquet for a file that is not an intact
// Arrow IPC file, FrameError for repeated column names).
ondrel_frame::DataFrame read_arrow_file(int fd);

// Writes the table as an Arrow IPC file: metadata version V5, message
// metadata padded to 64 bytes (body buffers to 8), no compression, one record
// batch. The table is converted before the file is created. Throws IoError as
// write_parquet.
void write_arrow_file(const ondrel_frame::DataFrame& df, const std::string& path);

}  // namespace ondrel_io::ipc
