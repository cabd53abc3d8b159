#pragma once

// FFmpeg's reading and writing of local files through descriptors the engine
// opens itself. FFmpeg's own file protocol opens a file without close-on-exec
// and sets it a moment later: a child process a host starts in that moment
// would inherit the engine's source or output. Included by .cpp files of the
// adapters only.

extern "C" {
#include <libavformat/avformat.h>
}

namespace korvel::FileIO {

// Opens `url` (a path, or one with a "file:" prefix) as the file protocol
// would for `flags` (AVIO_FLAG_READ, AVIO_FLAG_WRITE or both), into `pb`.
// Answers 0 or an AVERROR.
int open(AVIOContext** pb, const char* url, int flags);
// Reads through `fd`, a duplicate of a descriptor other readers use at
// offsets, which `pb` owns from then on (closed on failure too): from the
// file's start, keeping its own place. Answers 0 or an AVERROR.
int adopt(AVIOContext** pb, int fd);
// Writes out what is buffered, closes the file and frees `pb` (then null):
// the first error of the context's life, of the flush or of the close, or 0.
int close(AVIOContext** pb);
// Whether `pb` is one of these.
bool owns(const AVIOContext* pb);
// Further files the format opens (a muxer reading back what it wrote to
// move its index to the front) are opened the same way.
void adopt(AVFormatContext* format);

} // namespace korvel::FileIO
