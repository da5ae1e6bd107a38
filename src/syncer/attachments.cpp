/*
 * Turns a page's attachments into documents and works out which stored ones the page has lost.
 * Read first settles what the index holds, then takes the source's listing, and only then walks
 * the files, downloading and parsing those that are new, changed or lacking text. What is gone is
 * the stored ids minus those the walk kept, so the early returns leave that list empty. One file's
 * failure is recorded and the walk goes on.
 */
#include "syncer/attachments.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/http.h"
#include "base/log.h"
#include "base/strings.h"

namespace lorewell::syncer {

AttachmentSettings AttachmentSettingsFrom(const params::Values& settings) {
  return {.enabled = settings.Bool("sync_attachments"), .maxBytes = settings.Int("attachment_max_bytes")};
}

// Stored and listed ids are compared in this one form: "123" and "att123" both give "att123".
std::string AttachmentPageID(std::string_view attachmentID) {
  if (attachmentID.starts_with("att")) return std::string(attachmentID);
  return "att" + std::string(attachmentID);
}

std::string AttachmentURL(const model::RawPage& page, const source::Attachment& attachment) {
  if (page.URL.empty()) return "";
  // Confluence opens the file in the page's own view with the preview parameter
  // "/<page id>/<numeric attachment id>/<file name>".
  std::string_view id = attachment.ID;
  if (id.starts_with("att")) id.remove_prefix(3);
  std::string url = page.URL;
  if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "preview=" + base::QueryEscape("/" + page.PageID + "/" + std::string(id) + "/" + attachment.FileName);
  return url;
}

namespace {

// The attachment as a page of its own, ready for its sections.
AttachmentDoc docFor(const model::RawPage& page, const source::Attachment& a) {
  AttachmentDoc doc;
  doc.page.PageID = AttachmentPageID(a.ID);
  doc.page.SpaceKey = page.SpaceKey;
  doc.page.Title = a.FileName;
  doc.page.Version = a.Version;
  // The listing gives no time for a file, so it takes its page's.
  doc.page.LastUpdated = page.LastUpdated;
  doc.page.URL = AttachmentURL(page, a);
  doc.page.Operation = "upsert";
  doc.page.ReadRestrictions = page.ReadRestrictions;
  doc.page.AncestorIDs = page.AncestorIDs;
  doc.page.AncestorIDs.push_back(page.PageID);
  // Readable stays false until Read has parsed the sections, so a document pushed after a failure
  // carries the right state.
  doc.link = {.PageID = page.PageID,
              .SpaceKey = page.SpaceKey,
              .FileName = a.FileName,
              .Version = a.Version,
              .Readable = false};
  return doc;
}

}  // namespace

AttachmentsOfPage AttachmentReader::Read(const base::Context& ctx, const model::RawPage& page,
                                         const AttachmentSettings& settings, bool forceAll,
                                         const std::map<std::string, repository::StoredAttachment>* known,
                                         const base::Result<source::Attachments>* prefetched) const {
  AttachmentsOfPage out;
  // Logs and records the error only; out.failed is raised separately, per file, so a failed
  // listing adds an error but no count.
  auto failed = [&](base::Error err) {
    base::log::Error().Err(err).Str("page_id", page.PageID).Msg("attachment failed");
    out.errors.push_back(std::move(err));
  };

  // What the index holds of the page's attachments; unknown, every file is read and none is
  // taken for gone.
  std::map<std::string, repository::AttachmentStore::Stored> stored;
  // A map from the caller wins over the store and counts as known even when empty.
  bool storedKnown = store_ != nullptr || known;
  if (known) {
    stored = *known;
  } else if (store_) {
    auto read = store_->GetPageAttachments(ctx, page.PageID);
    if (!read) {
      base::log::Warn().Err(read.error()).Str("page_id", page.PageID).Msg("read stored attachments failed, files read again");
      storedKnown = false;
    } else {
      stored = std::move(*read);
    }
  }
  source::Attachments listed;
  // With attachments switched off `listed` stays empty, so every attachment known to be stored
  // ends up in `gone`.
  if (settings.enabled) {
    // A prefetched result is copied, so the move below leaves the caller's intact.
    auto got = prefetched ? *prefetched : src_.ListAttachments(ctx, page);
    if (!got && base::Is(got.error(), source::ErrPageGone)) {
      // Deleted since it was listed: the next listing of its space prunes it with its files.
      base::log::Info().Str("page_id", page.PageID).Msg("page gone before its attachments were listed");
      return out;
    }
    if (!got) {
      // Nothing is known gone: the stored attachments stay as they are.
      failed(base::Wrapped("list attachments of page " + page.PageID, got.error()).error());
      return out;
    }
    listed = std::move(*got);
  }
  out.listed = storedKnown;

  for (const auto& a : listed) {
    const std::string what =
        "attachment " + base::Quote(a.FileName) + " of page " + page.PageID + " " + base::Quote(page.Title);
    if (a.ID.empty() || a.FileName.empty() || a.ID.find('\0') != std::string::npos ||
        a.FileName.find('\0') != std::string::npos) {
      failed(base::Error(what + ": listed without an id or a file name"));
      ++out.failed;
      continue;
    }
    // A size equal to the limit passes, and so does an unknown size of -1, for which the limit
    // handed to DownloadAttachment is what counts. A skipped file is not added to `current`, so a
    // stored copy of it goes to `gone`.
    if (!documents::ReadableAttachment(a.FileName) || a.Size > settings.maxBytes) {
      ++out.skipped;
      base::log::Debug()
          .Str("page_id", page.PageID)
          .Str("file", a.FileName)
          .Int("bytes", a.Size)
          .Msg(documents::ReadableAttachment(a.FileName) ? "attachment too large, skipped"
                                                         : "attachment type not read, skipped");
      continue;
    }
    const std::string id = AttachmentPageID(a.ID);
    // Added before the download, so a file that fails to load is not taken for gone.
    out.current.push_back(id);
    if (auto s = stored.find(id); s != stored.end()) {
      const repository::AttachmentLink& held = s->second.Link;
      // A version whose read failed is not read again until it changes, unless forced.
      const bool settled = s->second.HasText || (!held.Readable && !forceAll);
      if (held.Version == a.Version && held.FileName == a.FileName && held.SpaceKey == page.SpaceKey && settled) {
        ++out.unchanged;
        continue;
      }
    }

    AttachmentDoc doc = docFor(page, a);
    auto data = src_.DownloadAttachment(ctx, page, a, settings.maxBytes);
    if (!data) {
      failed(base::Wrapped(what, data.error()).error());
      ++out.failed;
      // The failed document is still delivered, with its listed version and no sections, so that
      // the failure can be stored against that version.
      out.docs.push_back(std::move(doc));
      continue;
    }
    auto sections = documents::ReadAttachment(page.Title, a.FileName, *data);
    if (!sections) {
      failed(base::Wrapped(what, sections.error()).error());
      ++out.failed;
      out.docs.push_back(std::move(doc));
      continue;
    }
    doc.sections = std::move(*sections);
    doc.link.Readable = true;
    out.docs.push_back(std::move(doc));
  }

  // With att1 and att2 stored and only att2 in `current`, att1 is gone. If the stored state could
  // not be read, `stored` is empty and so is `gone`.
  const std::set<std::string, std::less<>> still(out.current.begin(), out.current.end());
  for (const auto& [id, s] : stored)
    if (!still.contains(id)) out.gone.push_back(id);
  return out;
}

}  // namespace lorewell::syncer
