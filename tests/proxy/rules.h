#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One fault to inject into plain HTTP/1.1 traffic, given on the command line as words:
//
//     answer=STATUS [body-file=PATH] [type=CONTENT_TYPE]   answer it here, never forward it
//     cut-request=K       forward the head and K body bytes, then close both sides
//     cut-response=K      forward the response head and K body bytes, then close both sides
//     stall=K             forward the response head and K body bytes, then hold the
//                         connection open and silent
//     strip-range         remove Range and If-Range from the request
//     close               close the connection (unannounced) after this response
//     new-validator       give the response an ETag and Last-Modified of its own, different
//                         for every response
//
// plus what it applies to: method=M (default any), path=PATTERN (default any; "*" matches
// any run of characters; a pattern without "?" is matched against the path without its
// query), times=N (the first N matching requests; default all).
struct FaultRule
{
    enum Kind { Answer, CutRequest, CutResponse, Stall, StripRange, Close, NewValidator };

    Kind kind = Answer;
    qint64 amount = 0; // the status for Answer, K for the cuts and stall
    QByteArray body;
    QByteArray contentType;
    QByteArray method; // empty: any
    QByteArray pattern; // empty: any
    int times = -1; // -1: every match
    int used = 0;

    // Parses one rule; on failure returns false with *error set.
    static bool parse(const QString &ruleText, FaultRule *rule, QString *error);

    bool matches(const QByteArray &method, const QByteArray &target) const;
    QByteArray name() const; // for the request log
};

// A '*'-only glob over the whole of text.
bool globMatch(const QByteArray &pattern, const QByteArray &text);

// What the rules want done to one request; of each kind the first rule that matches acts
// (and one of its times is spent).
struct FaultPlan
{
    const FaultRule *answer = nullptr;
    qint64 cutRequest = -1;
    qint64 cutResponse = -1;
    qint64 stall = -1;
    bool stripRange = false;
    bool close = false;
    bool newValidator = false;
};

FaultPlan planFor(QList<FaultRule> &rules, const QByteArray &method, const QByteArray &target);
