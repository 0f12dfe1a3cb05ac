#pragma once
// Records of the content tables: chunks, the chunks of a file, watched files
// and the nodes of the file tree, and the UUID that names objects, chunks and
// files.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/gojson/gojson.h"
#include "platform/gotime/gotime.h"

namespace zalmsg {

// A UUID of 16 bytes; the nil UUID (all zero) by default. Stored and printed
// as its lower-case canonical text of 36 characters.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // The canonical text, or an error for any other form (upper case is taken).
  static gofmt::Result<UUID> Parse(std::string_view text);
  // A random (version 4) UUID.
  static UUID New();
  std::string String() const;
  bool IsNil() const;
  bool operator==(const UUID&) const = default;
};

// A chunk named by its id text.
struct Chunk {
  std::string ChunkID;
};
GO_RECORD(Chunk, (ChunkID, "chunkid"))

// One chunk of a file at its offset.
struct FileChunkInfo {
  std::string ChunkID;
  std::int64_t Offset = 0;
};
GO_RECORD(FileChunkInfo, (ChunkID, "chunkid"), (Offset, "offset"))

// One chunk of a file with the checksum of its object.
struct ChunkInfo {
  std::string ChunkID;
  std::int64_t Offset = 0;
  std::string Hash;
};
GO_RECORD(ChunkInfo, (ChunkID, "chunkid"), (Offset, "offset"), (Hash, "hash"))

// A watched file whose time has passed; Ttl in local time.
struct FileT {
  std::string FileId;
  gotime::Time Ttl;
};
GO_RECORD(FileT, (FileId), (Ttl))

// One node of the file tree ("root" as ParentID marks the top).
struct MetadataInfo {
  std::string FileID;
  std::uint32_t Source = 0;  // the tier
  std::string ParentID;
  std::string Name;
  bool Isfile = false;
  std::map<std::string, gojson::Any> Metadata;
};
GO_RECORD(MetadataInfo, (FileID, "fileid"), (Source, "source", gofmt::OmitEmpty), (ParentID, "parentid"),
          (Name, "name"), (Isfile, "isfile"), (Metadata, "metadata"))

}  // namespace zalmsg
