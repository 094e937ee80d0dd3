// The credential store: secrets kept under account keys in the desktop's
// credential store (never in our own files), and the shared step of the four
// credential commands (a time-limited worker and one host-log line).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/records.h"
#include "common/guarded.h"

typedef struct _GCancellable GCancellable;

namespace halm::accounts::credential_store {

// How a store reports a failure, before it becomes a CredentialErrorKind.
enum class StoreErrorClass {
  NoAccess,   // the store cannot reach its storage (locked, access refused)
  NoEntry,    // nothing stored under this entry
  NoStorage,  // no store is available at all
  Platform,   // anything else
};
struct StoreError {
  StoreErrorClass cls = StoreErrorClass::Platform;
  std::string message;  // never holds the secret nor the account key
};

CredentialErrorKind classify_store_error(const StoreError& e);

// Fired when the command that started an operation stops waiting for it, so a
// hung store call returns instead of holding its thread.
class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void fire() const;
  bool fired() const;
  GCancellable* native() const { return c_; }

 private:
  GCancellable* c_;
};

// The store's record for one (service name, account key).
struct Entry {
  std::string service;
  std::string account;
};

// One open connection to a store.
class StoreHandle {
 public:
  virtual ~StoreHandle() = default;
  // The secret; NoEntry when none is stored.
  virtual std::expected<std::string, StoreError> read(const Entry& e, const Cancel& cancel) = 0;
  // Stores or replaces the secret.
  virtual std::expected<void, StoreError> write(const Entry& e, std::string_view secret, const Cancel& cancel) = 0;
  // NoEntry when there was nothing to delete.
  virtual std::expected<void, StoreError> remove(const Entry& e, const Cancel& cancel) = 0;
};

// Opens handles on a store (the Secret Service, or a fake in tests).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::shared_ptr<StoreHandle>, StoreError> open(const Cancel& cancel) = 0;
};

// "app.halm.editor", or "app.halm.editor.dev" while a separate profile is active.
std::string service_name();
inline constexpr std::string_view kServiceName = "app.halm.editor";

// The entry of an account key under a service. A key holding NUL is refused:
// a C string would cut it and it would alias a shorter key.
std::expected<Entry, CredentialResult> build_entry(std::string service, std::string_view account_key);

// The four blocking operations over one handle slot. Any number may run at
// once; the slot's lock is held only to read, fill or empty it.
class CredentialStore {
 public:
  explicit CredentialStore(Backend& backend, std::function<std::string()> service = service_name);

  std::expected<std::shared_ptr<StoreHandle>, StoreError> default_store(const Cancel& cancel);
  void reset_default_store();
  bool holds_handle();

  CredentialResult read_credential(std::string_view account_key, const Cancel& cancel);
  CredentialResult write_credential(std::string_view account_key, std::string_view secret, const Cancel& cancel);
  CredentialResult delete_credential(std::string_view account_key, const Cancel& cancel);
  CredentialResult probe_store(const Cancel& cancel);

  // The pause before the second read-back of a write.
  static constexpr std::chrono::milliseconds kReadBackPause{50};

 private:
  CredentialResult with_handle(std::string_view account_key, const Cancel& cancel,
                               const std::function<CredentialResult(StoreHandle&, const Entry&)>& work);

  Backend& backend_;
  std::function<std::string()> service_;
  Guarded<std::shared_ptr<StoreHandle>> slot_;
};

// The process-wide store on the Secret Service.
CredentialStore& process_store();

// ---- the command step

// The account key's text before its first ":" (the whole key without one).
std::string provider_of(std::string_view account_key);

struct Operation {
  std::string_view name;      // in time-out and worker-failure texts
  std::string_view log_name;  // in the host-log line
  std::chrono::seconds timeout;
};
inline constexpr Operation kReadOp{"read", "get", std::chrono::seconds(60)};
inline constexpr Operation kWriteOp{"write", "put", std::chrono::seconds(60)};
inline constexpr Operation kDeleteOp{"delete", "delete", std::chrono::seconds(60)};
inline constexpr Operation kProbeOp{"probe", "probe", std::chrono::seconds(10)};

using StoreOp = std::function<CredentialResult(const Cancel&)>;

// Runs op on the blocking pool and waits no longer than `timeout`; on time-out
// the operation's cancel fires and its late result is dropped. A worker that
// ends without a result gives the "did not run to completion" text.
std::expected<CredentialResult, std::string> run_with_timeout(std::string_view op_name, std::chrono::seconds timeout,
                                                              StoreOp op);

// "[halm:credential] get provider=x → ok" / "... → FAILED Locked: detail".
std::string log_line(std::string_view log_name, std::string_view provider, const CredentialResult& r);

// One credential command: the worker, then one host-log line (none when the
// worker failed).
std::expected<CredentialResult, std::string> run_command(const Operation& op, std::string_view provider, StoreOp fn);

}  // namespace halm::accounts::credential_store
