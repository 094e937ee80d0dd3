// The photo library's own failures beside the store's: the file notifier,
// decoding a photo, encoding and writing a thumbnail, a thread that would not
// start. A store failure travels inside unchanged, so HALM_TRY carries it.
//
// The texts are the ones the page and the host log have always seen: the
// library's own faults read as the store's internal failures ("migration 0
// failed: ..."), a thumbnail write as its I/O failure ("io: ...").
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "imaging/decode.h"
#include "storage/error.h"

namespace halm::photos {

struct PhotoError {
  enum class Kind { Store, Io, Notify, Decode, Encode, Spawn };

  Kind kind = Kind::Store;
  storage::StorageError store;  // Store
  imaging::DecodeError decode;  // Decode
  std::string detail;           // Io, Notify, Encode, Spawn

  PhotoError() = default;
  PhotoError(storage::StorageError e) : kind(Kind::Store), store(std::move(e)) {}
  PhotoError(imaging::DecodeError e) : kind(Kind::Decode), decode(std::move(e)) {}

  static PhotoError io(std::string d) { return with(Kind::Io, std::move(d)); }
  static PhotoError notify(std::string d) { return with(Kind::Notify, std::move(d)); }
  static PhotoError encode(std::string d) { return with(Kind::Encode, std::move(d)); }
  static PhotoError spawn(std::string d) { return with(Kind::Spawn, std::move(d)); }

  std::string message() const { return as_store().message(); }
  // With a store failure's step kept, for the host log.
  std::string log_text() const { return as_store().log_text(); }

 private:
  static PhotoError with(Kind k, std::string d) {
    PhotoError e;
    e.kind = k;
    e.detail = std::move(d);
    return e;
  }
  storage::StorageError as_store() const {
    switch (kind) {
      case Kind::Store: return store;
      case Kind::Io: return storage::StorageError::io(detail);
      case Kind::Notify: return storage::StorageError::internal("notify: " + detail);
      case Kind::Decode: return storage::StorageError::internal(decode.text);
      case Kind::Encode: return storage::StorageError::internal("encode: " + detail);
      case Kind::Spawn: return storage::StorageError::internal(detail);
    }
    return store;
  }
};

template <class T>
using PhotoResult = std::expected<T, PhotoError>;

}  // namespace halm::photos
