/*
 * Carries out credential operations against a secret backend, each on a worker with a time limit.
 * run_command() hands the operation to run_with_timeout(), whose worker calls a CredentialStore
 * method with a Cancel that is fired when the time is up. The methods share one cached handle,
 * opened on first need and dropped after a platform failure. What goes wrong in the store travels
 * as a CredentialResult; the error string is kept for a worker that ended without one.
 */
#include "accounts/credential_store.h"

#include <gio/gio.h>

#include <optional>

#include <fmt/format.h>

#include "accounts/secret_service.h"
#include "app/hostlog.h"
#include "common/threads.h"
#include "common/try.h"

namespace halm::accounts::credential_store {

// Reading and deleting take NoEntry out before they get here, since a missing entry is a normal
// answer for them.
CredentialErrorKind classify_store_error(const StoreError& e) {
  switch (e.cls) {
    case StoreErrorClass::NoAccess: return CredentialErrorKind::Locked;
    case StoreErrorClass::NoEntry: return CredentialErrorKind::NoEntry;
    case StoreErrorClass::NoStorage: return CredentialErrorKind::NoStore;
    case StoreErrorClass::Platform: return CredentialErrorKind::Platform;
  }
  // Reached only by a value outside the enum; the switch has no default, so the compiler can warn
  // about a class added later.
  return CredentialErrorKind::Platform;
}

Cancel::Cancel() : c_(g_cancellable_new()) {}
Cancel::~Cancel() { g_object_unref(c_); }
// Called from the waiting thread while the worker uses the same object; GCancellable allows
// cancelling from another thread.
void Cancel::fire() const { g_cancellable_cancel(c_); }
bool Cancel::fired() const { return g_cancellable_is_cancelled(c_); }

std::string service_name() {
  std::string s(kServiceName);
  // The suffix keeps the entries of a custom profile apart from those of the normal one.
  if (hostlog::is_custom_profile()) s += ".dev";
  return s;
}

std::expected<Entry, CredentialResult> build_entry(std::string service, std::string_view account_key) {
  // Interfaces that take C strings stop at the first NUL, so two different keys could end up
  // naming one entry.
  if (account_key.find('\0') != std::string_view::npos)
    return std::unexpected(
        CredentialResult::failed(CredentialErrorKind::Platform, "the account key holds a NUL character"));
  return Entry{std::move(service), std::string(account_key)};
}

// The service name is a function because with_handle() asks for it anew on each operation. The
// backend is held by reference and must outlive the store.
CredentialStore::CredentialStore(Backend& backend, std::function<std::string()> service)
    : backend_(backend), service_(std::move(service)) {}

std::expected<std::shared_ptr<StoreHandle>, StoreError> CredentialStore::default_store(const Cancel& cancel) {
  // A poisoned slot is left alone: every call then opens its own handle.
  if (auto held = slot_.with([](std::shared_ptr<StoreHandle>& h) { return h; }); held && *held) return *held;
  // The slot is not locked while the backend opens, so a slow open holds up nobody else. Two
  // threads may then both open one: the later takes the slot, and the other lives on through its
  // caller's shared_ptr. A failed open returns here and leaves the slot as it was, so the next
  // call tries again.
  std::shared_ptr<StoreHandle> fresh = HALM_TRY(backend_.open(cancel));
  (void)slot_.with([&](std::shared_ptr<StoreHandle>& h) { h = fresh; });
  return fresh;
}

void CredentialStore::reset_default_store() {
  (void)slot_.with([](std::shared_ptr<StoreHandle>& h) { h.reset(); });
}

bool CredentialStore::holds_handle() {
  auto held = slot_.with([](std::shared_ptr<StoreHandle>& h) { return static_cast<bool>(h); });
  return held && *held;
}

CredentialResult CredentialStore::with_handle(std::string_view account_key, const Cancel& cancel,
                                              const std::function<CredentialResult(StoreHandle&, const Entry&)>& work) {
  auto handle = default_store(cancel);
  // Failing to open counts as NoStore whatever the error's class; only errors from the work itself
  // are classified.
  if (!handle) return CredentialResult::failed(CredentialErrorKind::NoStore, handle.error().message);
  auto entry = build_entry(service_(), account_key);
  // The local shared_ptr keeps the handle alive during the work even if another thread resets the
  // slot meanwhile.
  CredentialResult r = entry ? work(**handle, *entry) : entry.error();
  // A platform failure may come from a broken connection: the next operation
  // starts on a fresh one.
  if (!r.ok && r.kind == CredentialErrorKind::Platform) reset_default_store();
  return r;
}

namespace {
CredentialResult failed_from(const StoreError& e) { return CredentialResult::failed(classify_store_error(e), e.message); }
}  // namespace

CredentialResult CredentialStore::read_credential(std::string_view account_key, const Cancel& cancel) {
  return with_handle(account_key, cancel, [&](StoreHandle& h, const Entry& e) {
    auto secret = h.read(e, cancel);
    if (secret) return CredentialResult::ok_value(std::move(*secret));
    // A missing entry is a success without a value, so the caller can tell "nothing stored" from a
    // failure.
    if (secret.error().cls == StoreErrorClass::NoEntry) return CredentialResult::ok_value(std::nullopt);
    return failed_from(secret.error());
  });
}

CredentialResult CredentialStore::write_credential(std::string_view account_key, std::string_view secret,
                                                   const Cancel& cancel) {
  return with_handle(account_key, cancel, [&](StoreHandle& h, const Entry& e) {
    if (auto w = h.write(e, secret, cancel); !w) return failed_from(w.error());
    // A write counts only once the same value has been read back. A failed read gets one more try
    // after a pause; a read that gives another value fails at once. Either Verify failure leaves
    // what was written in place.
    auto back = h.read(e, cancel);
    if (!back) {
      std::this_thread::sleep_for(kReadBackPause);
      back = h.read(e, cancel);
    }
    if (!back)
      return CredentialResult::failed(CredentialErrorKind::Verify,
                                      "written, but could not be read back: " + back.error().message);
    if (*back != secret)
      return CredentialResult::failed(CredentialErrorKind::Verify,
                                      "the store returned a different value than was written");
    return CredentialResult::ok_value(std::nullopt);
  });
}

CredentialResult CredentialStore::delete_credential(std::string_view account_key, const Cancel& cancel) {
  return with_handle(account_key, cancel, [&](StoreHandle& h, const Entry& e) {
    auto d = h.remove(e, cancel);
    // Deleting what is not there succeeds, so a delete can be repeated.
    if (d || d.error().cls == StoreErrorClass::NoEntry) return CredentialResult::ok_value(std::nullopt);
    return failed_from(d.error());
  });
}

CredentialResult CredentialStore::probe_store(const Cancel& cancel) {
  auto handle = default_store(cancel);
  if (!handle) return CredentialResult::failed(CredentialErrorKind::NoStore, handle.error().message);
  // Success means that a handle was held or could be opened; no entry is read or written.
  return CredentialResult::ok_value(std::nullopt);
}

// Both objects are never deleted, so a worker still running after its timeout can go on using
// them. The backend comes first because the store refers to it.
CredentialStore& process_store() {
  static auto* backend = new SecretServiceBackend();
  static auto* store = new CredentialStore(*backend);
  return *store;
}

// ---- the command step

std::string provider_of(std::string_view account_key) {
  // "mail:anna" gives "mail". Without a colon find() returns npos, and the whole key is the
  // answer.
  return std::string(account_key.substr(0, account_key.find(':')));
}

namespace {

// Why the worker ended without a result, in the words the command has always answered.
std::string ended_text(const runtime::TaskEnded& e) {
  if (e.why == runtime::TaskEnded::Why::Dropped) return "the task was dropped before it finished";
  if (e.what) return "the task failed: " + *e.what;
  return "the task failed with a non-standard exception";
}

}  // namespace

std::expected<CredentialResult, std::string> run_with_timeout(std::string_view op_name, std::chrono::seconds timeout,
                                                              StoreOp op) {
  // Shared between this call and the worker: after a timeout this function returns while the
  // operation may still run, and the closure's copy keeps the Cancel alive for it.
  auto cancel = std::make_shared<Cancel>();
  auto r = runtime::run_blocking([cancel, op = std::move(op)] { return op(*cancel); }, timeout);
  if (r) return std::move(*r);
  if (r.error().why == runtime::TaskEnded::Why::TimedOut) {
    // Asks the operation to stop but does not wait for it, so a timed-out write may still have
    // reached the store.
    cancel->fire();
    return CredentialResult::failed(
        CredentialErrorKind::Timeout,
        fmt::format("the credential store did not answer the {} within {}s", op_name, timeout.count()));
  }
  return std::unexpected(
      fmt::format("credential store {} worker did not run to completion: {}", op_name, ended_text(r.error())));
}

std::string log_line(std::string_view log_name, std::string_view provider, const CredentialResult& r) {
  // A successful read is logged without its value.
  if (r.ok) return fmt::format("[halm:credential] {} provider={} \u2192 ok", log_name, provider);
  return fmt::format("[halm:credential] {} provider={} \u2192 FAILED {}: {}", log_name, provider, kind_log(r.kind),
                     r.detail);
}

std::expected<CredentialResult, std::string> run_command(const Operation& op, std::string_view provider, StoreOp fn) {
  auto r = run_with_timeout(op.name, op.timeout, std::move(fn));
  // A timeout is a CredentialResult and so is logged as FAILED; a worker that ended without a
  // result is not logged here, only returned.
  if (r) hostlog::line(log_line(op.log_name, provider, *r));
  return r;
}

}  // namespace halm::accounts::credential_store
