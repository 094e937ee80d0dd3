// The mail store: rows the page adds, their full-text entries and the
// embedding jobs that give each row a vector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "email/records.h"
#include "storage/error.h"
#include "storage/registry.h"

namespace halm::email {

using storage::StorageResult;

// Upserts by (account_id, folder, uid) in one transaction, rewrites the
// row's full-text entry from its stored values and queues an embedding job
// unless one is pending or running. Answers the row's id.
StorageResult<std::int64_t> add_email(storage::StorePool& pool, const NewEmail& e);
StorageResult<void> set_email_read(storage::StorePool& pool, std::int64_t id, bool read);
StorageResult<void> set_email_body_path(storage::StorePool& pool, std::int64_t id, const std::string& body_path);
StorageResult<void> soft_delete_email(storage::StorePool& pool, std::int64_t id);
StorageResult<std::optional<EmailRow>> get_email(storage::StorePool& pool, std::int64_t id);
// Live rows of the thread, oldest first, dateless last.
StorageResult<std::vector<EmailRow>> thread_emails(storage::StorePool& pool, const std::string& thread_id);
// Live rows matching the filter, newest first, dateless last, paged.
StorageResult<std::vector<EmailRow>> list_emails(storage::StorePool& pool, const EmailListFilter& f);

// The clamps of list_emails.
std::int64_t list_limit(const std::optional<std::int64_t>& limit);
std::int64_t list_offset(const std::optional<std::int64_t>& offset);

}  // namespace halm::email
