#pragma once

// Joining two copies of one transcript (services/sync/dodedov_chat only).

#include <QtCore/QByteArray>

namespace tallisk::transcript {

struct TranscriptMerge {
    QByteArray text;
    // Lines (or newer versions of a message) that the local copy lacked.
    int fromRemote = 0;
    // Lines (or newer versions of a message) that the remote copy lacks.
    int fromLocal = 0;
    // Local lines that are not UTF-8, kept in text but not counted in fromLocal.
    int keptAside = 0;
};

// The lines of both copies, matched by message id ("uuid"); a line without one (unreadable or
// foreign) is matched by its text. Lines that only one copy has survive, verbatim: the remote
// copy's order first, then the local lines it lacks. Of two versions of one message (a patched
// line) the newer copy's is kept.
TranscriptMerge mergeTranscripts(const QByteArray& local, const QByteArray& remote, bool remoteIsNewer);

} // namespace tallisk::transcript
