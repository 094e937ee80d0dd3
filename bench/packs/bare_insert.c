/* The baseline of the pack-commit benchmark: N single-row INSERT transactions
 * into the packs table of a file with the store's own schema and pragmas.
 * Prints the wall and CPU seconds of the commits. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void check(int rc, sqlite3 *db, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bare_insert DB SCHEMA_FILE N\n");
    return 2;
  }
  const int n = atoi(argv[3]);
  sqlite3 *db;
  check(sqlite3_open(argv[1], &db), db, "open");
  /* The packs store's own connection settings, so both sides make the same
   * writes: WAL without automatic checkpoints (the store checkpoints on its own
   * timer), FULL synchronous commits. */
  check(sqlite3_exec(db,
                     "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                     "PRAGMA fullfsync = 1; PRAGMA checkpoint_fullfsync = 1; PRAGMA wal_autocheckpoint = 0; "
                     "PRAGMA journal_size_limit = 4194304; PRAGMA foreign_keys = ON; PRAGMA mmap_size = 268435456; "
                     "PRAGMA cache_size = -16384;",
                     0, 0, 0),
        db, "pragmas");
  FILE *f = fopen(argv[2], "rb");
  if (!f) return 1;
  static char schema[1 << 16];
  size_t len = fread(schema, 1, sizeof schema - 1, f);
  schema[len] = 0;
  fclose(f);
  check(sqlite3_exec(db, schema, 0, 0, 0), db, "schema");
  sqlite3_stmt *ins;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO packs (ws_id, pack_id, canvas_type, title, updated_at, save_seq, content, "
                           "revision) VALUES ('w1', ?1, 'doc', 'T', 5, 1, '{}', 1)",
                           -1, &ins, 0),
        db, "prepare");
  struct timespec t0, t1, c0, c1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  char id[32];
  for (int i = 0; i < n; ++i) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", 0, 0, 0), db, "begin");
    snprintf(id, sizeof id, "p%d", i);
    sqlite3_bind_text(ins, 1, id, -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
    check(sqlite3_exec(db, "COMMIT", 0, 0, 0), db, "commit");
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  double cpu = (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) / 1e9;
  printf("%.6f %.6f\n", secs, cpu);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return 0;
}
