/*
 * Picks the database from the spec's form: PostgreSQL if it is recognised as such, else SQLite,
 * which takes no password.
 */
#include "service/store/PostgresStore.h"
#include "service/store/SqliteStore.h"
#include "service/store/Store.h"
#include "service/store/StoreSpec.h"

namespace breloportal
{
std::unique_ptr<Store> openStore(const std::string& spec, int busyMs, const std::string& password)
{
    if (isPostgresSpec(spec))
        return std::make_unique<PostgresStore>(spec, busyMs, password);
    return std::make_unique<SqliteStore>(spec, busyMs);
}
} // namespace breloportal
