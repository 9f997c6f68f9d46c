/*
 * Turns the built-in key texts into parsed public keys, in their order.
 */
#include "manifestsignature.h"

namespace ManifestSignature {

QList<PublicKey> builtInKeys()
{
    QList<PublicKey> keys;
    for (const QByteArray &text : builtInKeyTexts()) {
        // A bad text costs only its own key, so the list can end up empty.
        if (const auto key = parsePublicKey(text))
            keys.append(*key);
        else
            qWarning("A built-in manifest key is not a minisign public key; it is ignored");
    }
    return keys;
}

} // namespace ManifestSignature
