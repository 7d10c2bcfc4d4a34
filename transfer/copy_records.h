#pragma once
// copy_records: the records of a transfer. The CSV receipt of a run (CsvManifest), the
// checkpoint journal of verified copies per destination (TransferJournal), and the
// canonical-path and hashing helpers they share. No threads of its own; every class
// serialises its own use, so the engine's worker threads may call it at once.

#include "transfer/csv_manifest.h"
#include "transfer/file_sha256.h"
#include "transfer/persistence_error.h"
#include "transfer/resolved_path.h"
#include "transfer/transfer_journal.h"
