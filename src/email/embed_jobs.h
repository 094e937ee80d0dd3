// Stand-in until the search library's job lookup lands (one definition then).
#pragma once

#include <cstdint>

#include "common/sqlite.h"

namespace halm::email {

// The id of the first 'email' job of `id` that is pending or running; a
// no-rows failure when there is none.
sql::Result<std::int64_t> find_live_email_embed_job(sql::Db& db, std::int64_t id);

}  // namespace halm::email
