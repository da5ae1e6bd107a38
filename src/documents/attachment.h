#pragma once
// Files attached to Confluence pages, read as the synchronizer indexes them: only the types
// our readers are made for (PDF, DOCX, XLSX, CSV, Markdown, plain text) and only up to a size
// limit; every section stands under the page, its breadcrumbs "page title > file name > …".

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/section.h"

namespace lorewell::documents {

// The default of the "attachment_max_bytes" setting: 50 MiB.
inline constexpr int64_t kDefaultAttachmentMaxBytes = int64_t{50} << 20;

// Whether a file of this name is read (by its extension, in any letter case).
bool ReadableAttachment(std::string_view fileName);

// The sections of the attached file; an error when its reader cannot read it (corrupt,
// encrypted, too large for the reader, or of another type than its extension says).
base::Result<std::vector<model::ParsedSection>> ReadAttachment(std::string_view pageTitle, std::string_view fileName,
                                                               std::string_view data);

}  // namespace lorewell::documents
