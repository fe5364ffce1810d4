#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk::test {

// Each line carries its secret as "Q7canary…"; no sink may let one through.
struct Canary {
    const char* shape;
    QString line;
    QString secret;
};

inline QList<Canary> canaries()
{
    const auto c = [](const char* shape, const QString& line, const QString& secret) { return Canary{shape, line, secret}; };
    const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJRN2NhbmFyeSJ9.Q7canaryJwtSignaturePart0123");
    return {
        c("mysql -p", QStringLiteral("mysql -u root -pQ7canaryMysql01 shop"), QStringLiteral("Q7canaryMysql01")),
        c("curl -u", QStringLiteral("curl -s -u ann:Q7canaryCurl02 https://api.example.test/x"), QStringLiteral("Q7canaryCurl02")),
        c("sshpass", QStringLiteral("sshpass -p Q7canarySsh03 ssh ann@host"), QStringLiteral("Q7canarySsh03")),
        c("docker login", QStringLiteral("docker login -u ann -p Q7canaryDocker04 registry.test"), QStringLiteral("Q7canaryDocker04")),
        c("redis-cli", QStringLiteral("redis-cli -h cache -a Q7canaryRedis05 ping"), QStringLiteral("Q7canaryRedis05")),
        c("--token", QStringLiteral("deploy --token Q7canaryToken06 --env prod"), QStringLiteral("Q7canaryToken06")),
        c("--api-key", QStringLiteral("tool run --api-key Q7canaryApiKey07"), QStringLiteral("Q7canaryApiKey07")),
        c("postgres url", QStringLiteral("DATABASE_URL=postgres://app:Q7canaryPg08@db.test:5432/app"), QStringLiteral("Q7canaryPg08")),
        c("amqp url", QStringLiteral("broker amqp://guest:Q7canaryAmqp09@mq.test/"), QStringLiteral("Q7canaryAmqp09")),
        c("AccountKey", QStringLiteral("DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=Q7canaryAzure10+/==;EndpointSuffix=core"),
          QStringLiteral("Q7canaryAzure10")),
        c("custom header", QStringLiteral("curl -H 'X-Api-Key: Q7canaryHeader11' https://x.test"), QStringLiteral("Q7canaryHeader11")),
        c("custom header", QStringLiteral("X-Auth-Token: Q7canaryHeader12"), QStringLiteral("Q7canaryHeader12")),
        c("bearer", QStringLiteral("Authorization: Bearer Q7canaryBearer13abcdefgh"), QStringLiteral("Q7canaryBearer13")),
        c("password=", QStringLiteral("login with password=Q7canaryPass14 now"), QStringLiteral("Q7canaryPass14")),
        c("aws secret", QStringLiteral("aws_secret_access_key = Q7canaryAws15wJalrXUtnFEMIK7MDENG"), QStringLiteral("Q7canaryAws15")),
        c("openai key", QStringLiteral("key sk-proj-Q7canaryOpenai16abcdefghijklmnop1234"), QStringLiteral("Q7canaryOpenai16")),
        c("router key", QStringLiteral("OPENROUTER sk-or-v1-Q7canaryRouter17abcdef0123456789"), QStringLiteral("Q7canaryRouter17")),
        c("jwt", QStringLiteral("session ") + jwt, QStringLiteral("Q7canaryJwt")),
        c("ya29", QStringLiteral("token ya29.Q7canaryGoogle18a0AfH6SMBx-abcdef"), QStringLiteral("Q7canaryGoogle18")),
        c("bot url", QStringLiteral("GET https://api.telegram.org/bot123456789:Q7canaryBot19AAHdqTcvCH1vGWJxfSeofSAs/getMe"),
          QStringLiteral("Q7canaryBot19")),
        c("oauth code", QStringLiteral("http://127.0.0.1:8765/callback?code=Q7canaryCode20&state=xyz"), QStringLiteral("Q7canaryCode20")),
        c(":_auth", QStringLiteral("npm config set //registry.test/:_auth Q7canaryNpm21"), QStringLiteral("Q7canaryNpm21")),
        c("netrc", QStringLiteral("machine api.test login ann password Q7canaryNetrc22"), QStringLiteral("Q7canaryNetrc22")),
        c("netrc", QStringLiteral("machine api.test\n  login ann\n  password Q7canaryNetrc23\n"), QStringLiteral("Q7canaryNetrc23")),
        c("slack webhook", QStringLiteral("post to https://hooks.slack.com/services/T000/B000/Q7canaryHook24xyz"), QStringLiteral("Q7canaryHook24")),
        c("GOCSPX", QStringLiteral("client secret GOCSPX-Q7canaryGoogle25abcdefgh"), QStringLiteral("Q7canaryGoogle25")),
        c("whsec", QStringLiteral("signing whsec_Q7canaryWhsec26abcdefgh"), QStringLiteral("Q7canaryWhsec26")),
        c("api_key query", QStringLiteral("GET https://mcp.example.test/sse?api_key=Q7canaryQuery27&v=1"), QStringLiteral("Q7canaryQuery27")),
        // Secrets fed on a program's input, and passwords in a fixed place of another argument.
        c("echo | --password-stdin", QStringLiteral("echo Q7canaryStdin28 | docker login -u ann --password-stdin registry.test"),
          QStringLiteral("Q7canaryStdin28")),
        c("printf | sudo -S", QStringLiteral("printf '%s\\n' Q7canarySudo29 | sudo -S apt update"), QStringLiteral("Q7canarySudo29")),
        c("here-string --with-token", QStringLiteral("gh auth login --with-token <<< Q7canaryGh30"), QStringLiteral("Q7canaryGh30")),
        c("here-string sudo -S", QStringLiteral("sudo -S ls /root <<< 'Q7canarySudo31'"), QStringLiteral("Q7canarySudo31")),
        c("here-string chpasswd", QStringLiteral("chpasswd <<< bob:Q7canaryChpasswd32"), QStringLiteral("Q7canaryChpasswd32")),
        c("here-string ssh-add", QStringLiteral("ssh-add - <<< Q7canarySshAdd33"), QStringLiteral("Q7canarySshAdd33")),
        c("here-string op signin", QStringLiteral("op signin --raw <<< \"Q7canaryOp34\""), QStringLiteral("Q7canaryOp34")),
        c("here-string /dev/stdin", QStringLiteral("ansible-vault view --vault-password-file=/dev/stdin s.yml <<< Q7canaryVault35"),
          QStringLiteral("Q7canaryVault35")),
        c("sqlplus user/password", QStringLiteral("sqlplus -s scott/Q7canarySqlplus36@orcl @run.sql"), QStringLiteral("Q7canarySqlplus36")),
        c("lftp -u user,password", QStringLiteral("lftp -u bob,Q7canaryLftp37 ftp.example.test"), QStringLiteral("Q7canaryLftp37")),
        c("p4 -P", QStringLiteral("p4 -u bob -P Q7canaryP4x38 sync"), QStringLiteral("Q7canaryP4x38")),
        c("useradd -p", QStringLiteral("useradd -m -p Q7canaryUseradd39 bob"), QStringLiteral("Q7canaryUseradd39")),
        c("--private-key", QStringLiteral("deploy --private-key Q7canaryPrivKey40 --host h"), QStringLiteral("Q7canaryPrivKey40")),
    };
}

} // namespace tallisk::test
