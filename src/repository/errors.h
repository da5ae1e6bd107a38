#pragma once
// Error values the stores share with their callers, so that a caller can tell them apart
// without including the database client.

#include "base/error.h"

namespace lorewell::repository {

// A single-row read that found nothing (GetSpace with an unknown key, among others).
inline const base::Error ErrNoRows = base::Error::Sentinel("no rows in result set");

}  // namespace lorewell::repository
