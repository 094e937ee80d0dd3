/*
 * Turns the page's JSON into photo records, SQLite rows into structs, and structs back into JSON
 * text. Incoming values go through a field spec in read_new_photo or read_list_filter. Stored rows
 * go through row specs whose text and blob columns are read by StrictReads, so a badly typed cell
 * ends the read with an error naming its column. The photo row specs also supply column lists for
 * the store's SELECT texts. The specs are function-local statics, built on first use and then
 * shared, so another file may call them while its own globals are being initialised.
 */
#include "photos/records.h"

#include "common/json_writer.h"
#include "common/text.h"
#include "common/try.h"

namespace halm::photos {

namespace w = halm::wire;

const wire::RecordSpec<NewPhoto>& new_photo_spec() {
  static const auto s = w::RecordSpec<NewPhoto>("NewPhoto")
                            .required("watched_dir", &NewPhoto::watched_dir, w::text())
                            .required("relpath", &NewPhoto::relpath, w::text())
                            .required("abspath", &NewPhoto::abspath, w::text())
                            .required("mtime", &NewPhoto::mtime, w::i64())
                            .required("size_bytes", &NewPhoto::size_bytes, w::i64())
                            .optional("width", &NewPhoto::width, w::i64())
                            .optional("height", &NewPhoto::height, w::i64())
                            .optional("exif_date", &NewPhoto::exif_date, w::i64())
                            .optional("phash", &NewPhoto::phash, w::list(w::u8()))
                            .optional("thumb_path", &NewPhoto::thumb_path, w::text());
  return s;
}

// No key is required, so a filter may arrive with nothing set. Members left empty stay empty here;
// no default sort or limit is filled in by this spec.
const wire::RecordSpec<ListFilter>& list_filter_spec() {
  static const auto s = w::RecordSpec<ListFilter>("ListFilter")
                            .optional("date_from", &ListFilter::date_from, w::i64())
                            .optional("date_to", &ListFilter::date_to, w::i64())
                            .optional("by_exif_date", &ListFilter::by_exif_date, w::boolean())
                            .optional("sort", &ListFilter::sort, w::text())
                            .optional("search", &ListFilter::search, w::text())
                            .optional("limit", &ListFilter::limit, w::i64())
                            .optional("offset", &ListFilter::offset, w::i64());
  return s;
}

std::expected<NewPhoto, std::string> read_new_photo(const wire::Value& v) {
  static const auto kind = w::record(new_photo_spec());
  return w::read_value(kind, v, w::Members::InOrder);
}

std::expected<ListFilter, std::string> read_list_filter(const wire::Value& v) {
  static const auto kind = w::record(list_filter_spec());
  return w::read_value(kind, v, w::Members::InOrder);
}

// ---- strict column reads

namespace {

// The index is SQLite's zero-based column position, so bad text in the third column of a photo row
// reads "invalid UTF-8 text at index 2 (relpath)".
sql::Error not_utf8(const sql::Stmt& st, int i) {
  sql::Error e;
  e.code = SQLITE_MISMATCH;
  e.op = "row";
  e.message = "invalid UTF-8 text at index " + std::to_string(i) + " (" + st.column_name(i) + ")";
  return e;
}

}  // namespace

// SQLite stores text without checking its encoding, so the check has to happen on the way out. An
// error from col_text itself is passed on unchanged.
sql::Result<std::string> StrictReads::read(const sql::Stmt& st, int i, std::type_identity<std::string>) {
  auto t = st.col_text(i);
  if (!t) return t;
  if (!text::validate_utf8(*t)) return std::unexpected(not_utf8(st, i));
  return t;
}

// NULL is tested first and becomes an empty optional; anything else takes the strict string
// overload. An empty stored text therefore stays a present, empty string.
sql::Result<std::optional<std::string>> StrictReads::read(const sql::Stmt& st, int i,
                                                          std::type_identity<std::optional<std::string>>) {
  if (st.is_null(i)) return std::optional<std::string>{};
  return std::optional<std::string>(HALM_TRY(read(st, i, std::type_identity<std::string>{})));
}

sql::Result<std::optional<std::vector<std::uint8_t>>> StrictReads::read(
    const sql::Stmt& st, int i, std::type_identity<std::optional<std::vector<std::uint8_t>>>) {
  // The type is asked before the value is fetched, because SQLite leaves the reported type
  // undefined once a column access has converted the value.
  const int t = st.column_type(i);
  if (t == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  if (t != SQLITE_BLOB) {
    sql::Error e;
    e.code = SQLITE_MISMATCH;
    e.op = "row";
    e.message = "invalid column type " + std::string(sql::type_name(t)) + " at index " + std::to_string(i) + " (" +
                st.column_name(i) + "), expected BLOB or NULL";
    return std::unexpected(std::move(e));
  }
  // The bytes belong to SQLite and last only until the statement is stepped, reset or finalized,
  // so they are copied into the vector. A zero-length blob gives a null pointer and n = 0, which
  // yields a present but empty vector, distinct from NULL.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.raw(), i));
  const int n = sqlite3_column_bytes(st.raw(), i);
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(p, p + n));
}

namespace {

// The prefix changes only the column text, not the member it fills: "p." makes "p.id", still read
// into PhotoRow::id. A column added here reaches all three photo specs below and the queries built
// from them.
PhotoRowSpec eleven(const std::string& prefix) {
  return PhotoRowSpec()
      .col(prefix + "id", &PhotoRow::id)
      .col(prefix + "watched_dir", &PhotoRow::watched_dir)
      .col(prefix + "relpath", &PhotoRow::relpath)
      .col(prefix + "abspath", &PhotoRow::abspath)
      .col(prefix + "mtime", &PhotoRow::mtime)
      .col(prefix + "size_bytes", &PhotoRow::size_bytes)
      .col(prefix + "width", &PhotoRow::width)
      .col(prefix + "height", &PhotoRow::height)
      .col(prefix + "exif_date", &PhotoRow::exif_date)
      .col(prefix + "thumb_path", &PhotoRow::thumb_path)
      .col(prefix + "added_at", &PhotoRow::added_at);
}

}  // namespace

const PhotoRowSpec& photo_row_spec() {
  static const PhotoRowSpec s = eleven("");
  return s;
}

// phash is appended after the shared eleven, so their positions stay the same as in
// photo_row_spec.
const PhotoRowSpec& photo_row_with_phash_spec() {
  static const PhotoRowSpec s = eleven("").col("phash", &PhotoRow::phash);
  return s;
}

const PhotoRowSpec& photo_row_spec_aliased() {
  static const PhotoRowSpec s = eleven("p.");
  return s;
}

// The watched_dir column fills the member called abspath. The alias n must stay, since the store's
// count query sorts by that name.
const sql::RowSpec<PhotoDirCount, StrictReads>& photo_dir_count_spec() {
  static const auto s =
      sql::RowSpec<PhotoDirCount, StrictReads>().col("watched_dir", &PhotoDirCount::abspath).col("COUNT(*) AS n", &PhotoDirCount::count);
  return s;
}

// Only label and last_scanned are optional members, so these are the two columns where NULL reads
// as absent.
const sql::RowSpec<WatchedDir, StrictReads>& watched_dir_spec() {
  static const auto s = sql::RowSpec<WatchedDir, StrictReads>()
                            .col("id", &WatchedDir::id)
                            .col("domain", &WatchedDir::domain)
                            .col("abspath", &WatchedDir::abspath)
                            .col("label", &WatchedDir::label)
                            .col("added_at", &WatchedDir::added_at)
                            .col("last_scanned", &WatchedDir::last_scanned);
  return s;
}

// ---- writers

std::string serialize_photo(const PhotoRow& p) {
  std::string out;
  w::ObjectWriter o(out);
  o.field("id", p.id)
      .field("watched_dir", p.watched_dir)
      .field("relpath", p.relpath)
      .field("abspath", p.abspath)
      .field("mtime", p.mtime)
      .field("size_bytes", p.size_bytes)
      .field("width", p.width)
      .field("height", p.height)
      .field("exif_date", p.exif_date)
      .field("thumb_path", p.thumb_path)
      .field("added_at", p.added_at);
  // The hash goes out as an array of numbers: bytes 0x0A and 0xFF become [10,255]. Rows read
  // without the phash column have it empty and get an explicit null, so the key is present either
  // way.
  if (p.phash) {
    auto a = o.array("phash");
    for (std::uint8_t b : *p.phash) a.item(static_cast<unsigned>(b));
  } else {
    o.field_null("phash");
  }
  o.end();
  return out;
}

std::string serialize_photo_dir_count(const PhotoDirCount& d) {
  std::string out;
  w::ObjectWriter(out).field("abspath", d.abspath).field("count", d.count).end();
  return out;
}

// Keys and their order match list_filter_spec, so a change to one belongs in the other too.
std::string serialize_list_filter(const ListFilter& f) {
  std::string out;
  w::ObjectWriter(out)
      .field("date_from", f.date_from)
      .field("date_to", f.date_to)
      .field("by_exif_date", f.by_exif_date)
      .field("sort", f.sort)
      .field("search", f.search)
      .field("limit", f.limit)
      .field("offset", f.offset)
      .end();
  return out;
}

std::string serialize_watched_dir(const WatchedDir& d) {
  std::string out;
  w::ObjectWriter(out)
      .field("id", d.id)
      .field("domain", d.domain)
      .field("abspath", d.abspath)
      .field("label", d.label)
      .field("added_at", d.added_at)
      .field("last_scanned", d.last_scanned)
      .end();
  return out;
}

// A missing photo is the bare word null, which is still a valid JSON answer.
std::string ipc_json_opt_photo(const std::optional<PhotoRow>& p) { return p ? serialize_photo(*p) : "null"; }

namespace {

// Joins the items' JSON with commas and brackets; no items give "[]". The text from write goes in
// as it is, so write must return complete, already escaped JSON.
template <class T, class F>
std::string json_array(const std::vector<T>& items, F write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += write(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string ipc_json_photo_list(const std::vector<PhotoRow>& rows) { return json_array(rows, serialize_photo); }
std::string ipc_json_photo_dir_counts(const std::vector<PhotoDirCount>& dirs) {
  return json_array(dirs, serialize_photo_dir_count);
}
std::string ipc_json_watched_dirs(const std::vector<WatchedDir>& dirs) { return json_array(dirs, serialize_watched_dir); }
// Ids are written as bare numbers, so 3 and 7 give [3,7].
std::string ipc_json_ids(const std::vector<std::int64_t>& ids) {
  return json_array(ids, [](std::int64_t id) { return std::to_string(id); });
}

}  // namespace halm::photos
