#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk::test {

inline QString secretSampleRun(const char* unit, int n) { return QString::fromLatin1(unit).repeated(n); }
inline QString secretSampleHex(int n) { return secretSampleRun("0a1b2c3d4e5f6789", n / 16 + 1).left(n); }

// One sample per rule of the secret scanner, in rule order, put together here so that no literal
// token sits in the sources.
inline QStringList secretRuleSamples()
{
    return {
        "key AKIA" + secretSampleRun("ABCDEFGH", 2) + " end",
        "AIza" + secretSampleRun("a", 35),
        "secret=abc1Q~" + secretSampleRun("x", 31) + ",",
        "dop_v1_" + secretSampleHex(64),
        "doo_v1_" + secretSampleHex(64) + ";",
        QStringList{"sk", "ant", "api03"}.join('-') + "-" + secretSampleRun("a", 93) + "AA",
        QStringList{"sk", "ant", "admin01"}.join('-') + "-" + secretSampleRun("b", 93) + "AA'",
        "sk-proj-" + secretSampleRun("a", 74) + "T3BlbkFJ" + secretSampleRun("b", 74),
        "hf_" + secretSampleRun("abcdefghij", 4).left(34),
        "ghp_" + secretSampleRun("A1", 18),
        "github_pat_" + secretSampleRun("x_", 41),
        "ghs_" + secretSampleRun("b2", 18),
        "gho_" + secretSampleRun("c3", 18),
        "ghr_" + secretSampleRun("d4", 18),
        "glpat-" + secretSampleRun("a-", 10),
        "gldt-" + secretSampleRun("b_", 10),
        "xoxb-1234567890-1234567890-abcDEF",
        "xoxp-1234567890-1234567890-1234567890-" + secretSampleRun("a", 30),
        "XAPP-1-A1B-123-abc",
        "SK" + secretSampleHex(32),
        "SG." + secretSampleRun("aB=_-.", 11),
        "npm_" + secretSampleRun("aB3", 12),
        "pypi-AgEIcHlwaS5vcmc" + secretSampleRun("a", 50),
        "dapi" + secretSampleHex(32) + "-1",
        secretSampleRun("a1", 7) + ".atlasv1." + secretSampleRun("x", 60),
        "pul-" + secretSampleHex(40),
        "PMAK-" + secretSampleHex(24) + "-" + secretSampleHex(34),
        "eyJrIjoi" + secretSampleRun("A+/b", 18) + "==",
        "glc_" + secretSampleRun("Ab+/", 8),
        "glsa_" + secretSampleRun("aB", 16) + "_" + secretSampleHex(8),
        "sntryu_" + secretSampleHex(64),
        "sntrys_eyJpYXQiO" + secretSampleRun("a", 10) + "InJlZ2lvbl91cmwi" + secretSampleRun("b", 10) + "=_" + secretSampleRun("c", 43),
        "sk_live_" + secretSampleRun("aZ9", 7),
        "shpat_" + secretSampleHex(32),
        "shpss_" + secretSampleHex(32),
        "gsk_" + secretSampleRun("aB3d", 13),
        "xai-" + secretSampleRun("Xy7z", 20),
        "key-" + secretSampleHex(32),
        "123456789:AA" + secretSampleRun("Hk_9-", 7).left(33),
        "-----BEGIN RSA PRIVATE KEY-----\n" + secretSampleRun("MIIE", 16) + "\n-----END RSA PRIVATE KEY-----",
    };
}

} // namespace tallisk::test
