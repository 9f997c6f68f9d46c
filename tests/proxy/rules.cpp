/*
 * Turns fault rules written as words into FaultRule values, then decides for each request which of
 * them act. parse fills one rule or reports why it can't. planFor walks the rule list in order,
 * asks matches about each rule, which in turn uses globMatch for the path, and gathers the outcome
 * in a FaultPlan. The state carried from one request to the next is each rule's used count:
 * planFor raises it and matches reads it.
 */
#include "rules.h"

#include <QFile>
#include <QSet>
#include <QStringList>

// Words may come in any order, so checks that involve two words wait until the loop is over. On
// failure *rule may be partly filled and must not be used.
bool FaultRule::parse(const QString &ruleText, FaultRule *rule, QString *error)
{
    *rule = FaultRule();
    // Tracked apart from rule->kind, which starts as Answer and so can't tell "no fault named"
    // from "answer named".
    bool haveKind = false;
    QString bodyFile;
    const QStringList words = ruleText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        // Only the first "=" splits the word, so path=/a?x=1 keeps "/a?x=1" as its value.
        const int equals = word.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? word : word.left(equals);
        const QString value = equals < 0 ? QString() : word.mid(equals + 1);
        bool ok = equals < 0 || !value.isEmpty();
        static const QList<QPair<QString, Kind>> kinds = {{"answer", Answer},
                                                          {"cut-request", CutRequest},
                                                          {"cut-response", CutResponse},
                                                          {"stall", Stall},
                                                          {"strip-range", StripRange},
                                                          {"close", Close},
                                                          {"new-validator", NewValidator}};
        bool isKind = false;
        for (const auto &kind : kinds) {
            if (key != kind.first)
                continue;
            isKind = true;
            if (haveKind) {
                *error = QStringLiteral("one fault per rule: %1").arg(ruleText);
                return false;
            }
            haveKind = true;
            rule->kind = kind.second;
            const bool needsAmount = kind.second == Answer || kind.second == CutRequest
                    || kind.second == CutResponse || kind.second == Stall;
            // Kinds with an amount must have "=", the others must not: "stall" and "close=1" both
            // fail here.
            if (needsAmount != (equals >= 0)) {
                ok = false;
            } else if (needsAmount) {
                rule->amount = value.toLongLong(&ok);
                // An amount of 0 is valid for the cuts and stall, as it means no body bytes pass.
                // An answer needs a status from 200 to 599, so answer=404 passes and answer=99
                // fails.
                ok = ok && rule->amount >= 0
                        && (kind.second != Answer || (rule->amount >= 200 && rule->amount <= 599));
            }
        }
        if (isKind) {
        } else if (key == QLatin1String("method")) {
            rule->method = value.toLatin1();
        } else if (key == QLatin1String("path")) {
            rule->pattern = value.toLatin1();
            ok = ok && value.startsWith(QLatin1Char('/'));
        } else if (key == QLatin1String("times")) {
            rule->times = value.toInt(&ok);
            ok = ok && rule->times > 0;
        } else if (key == QLatin1String("body-file")) {
            bodyFile = value;
        } else if (key == QLatin1String("type")) {
            rule->contentType = value.toLatin1();
        } else {
            *error = QStringLiteral("unknown word \"%1\" in fault \"%2\"").arg(word, ruleText);
            return false;
        }
        if (!ok || (equals >= 0 && value.isEmpty())) {
            *error = QStringLiteral("bad value in \"%1\" of fault \"%2\"").arg(word, ruleText);
            return false;
        }
    }
    if (!haveKind) {
        *error = QStringLiteral("fault \"%1\" names no fault").arg(ruleText);
        return false;
    }
    // Checked only now because body-file may stand before the word that names the fault.
    if ((!bodyFile.isEmpty() || !rule->contentType.isEmpty()) && rule->kind != Answer) {
        *error = QStringLiteral("body-file and type go with answer: %1").arg(ruleText);
        return false;
    }
    if (!bodyFile.isEmpty()) {
        QFile file(bodyFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(bodyFile, file.errorString());
            return false;
        }
        // The body is read once, at parse time, so later changes to the file don't affect the
        // answers.
        rule->body = file.readAll();
    }
    return true;
}

// On a mismatch the last "*" swallows one more byte and matching resumes behind it. With "/a*c"
// and "/abcbc", the "*" first takes "b" and "c" fits, but text is left over, so it grows to "bcb"
// and the last "c" ends the match.
bool globMatch(const QByteArray &pattern, const QByteArray &text)
{
    // Iterative matching with backtracking to the last '*': linear for the usual patterns.
    int p = 0, t = 0, star = -1, resume = 0;
    while (t < text.size()) {
        // Tested before plain equality, so that a "*" in the text can't use up the pattern's "*"
        // as an ordinary character.
        if (p < pattern.size() && pattern.at(p) == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern.at(p) == text.at(t)) {
            ++p;
            ++t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing: "/a*" accepts "/a".
    while (p < pattern.size() && pattern.at(p) == '*')
        ++p;
    return p == pattern.size();
}

// Doesn't count the match; planFor does, so asking alone spends nothing. Methods compare
// case-sensitively.
bool FaultRule::matches(const QByteArray &requestMethod, const QByteArray &target) const
{
    if (times >= 0 && used >= times)
        return false;
    if (!method.isEmpty() && method != requestMethod)
        return false;
    if (pattern.isEmpty())
        return true;
    const int query = target.indexOf('?');
    // The pattern "/a" thus matches "/a?x=1", while "/a?x=*" is held against the whole target. The
    // "?" itself is an ordinary character to globMatch.
    const QByteArray subject = pattern.contains('?') || query < 0 ? target : target.left(query);
    return globMatch(pattern, subject);
}

QByteArray FaultRule::name() const
{
    switch (kind) {
    case Answer:
        return "answered";
    case CutRequest:
        return "cut-request";
    case CutResponse:
        return "cut-response";
    case Stall:
        return "stalled";
    case StripRange:
        return "range-stripped";
    case Close:
        return "closed";
    case NewValidator:
        return "new-validator";
    }
    return {};
}

// Rules of different kinds can combine in one plan. plan.answer points into the caller's list, so
// that list must stay alive and unchanged in size while the plan is in use.
FaultPlan planFor(QList<FaultRule> &rules, const QByteArray &method, const QByteArray &target)
{
    FaultPlan plan;
    // The first matching rule of each kind acts and spends one of its times; later rules of
    // that kind keep theirs.
    QSet<int> taken;
    for (FaultRule &rule : rules) {
        // A used-up rule fails matches and so doesn't claim its kind: with "answer=500 times=1"
        // before "answer=404", the first request gets 500 and later ones 404.
        if (taken.contains(rule.kind) || !rule.matches(method, target))
            continue;
        taken.insert(rule.kind);
        ++rule.used;
        switch (rule.kind) {
        case FaultRule::Answer:
            plan.answer = &rule;
            break;
        case FaultRule::CutRequest:
            // Any amount from 0 up switches the fault on; the plan's default of -1 means off.
            plan.cutRequest = rule.amount;
            break;
        case FaultRule::CutResponse:
            plan.cutResponse = rule.amount;
            break;
        case FaultRule::Stall:
            plan.stall = rule.amount;
            break;
        case FaultRule::StripRange:
            plan.stripRange = true;
            break;
        case FaultRule::Close:
            plan.close = true;
            break;
        case FaultRule::NewValidator:
            plan.newValidator = true;
            break;
        }
    }
    return plan;
}
