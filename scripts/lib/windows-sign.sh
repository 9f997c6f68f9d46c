# Authenticode signing of the Windows build with osslsigncode (sourced by scripts/windows and
# by its test). Each file is signed into a temporary beside it and renamed over it only once
# signed, so a wrong password or a broken certificate leaves no half-signed file. The
# password reaches osslsigncode through a file only the user can read, never its command
# line.

# windows_sign_check PFX: true when PFX is PKCS#12 that WINDOWS_SIGNING_PASSWORD opens; else
# one line on standard error.
windows_sign_check() {
    if ! openssl pkcs12 -in "$1" -noout -passin env:WINDOWS_SIGNING_PASSWORD 2>/dev/null; then
        echo "Cannot sign: $1 is not PKCS#12 or WINDOWS_SIGNING_PASSWORD is wrong." >&2
        return 1
    fi
}

# windows_sign PFX FILE...: signs each FILE (with a timestamp from WINDOWS_TIMESTAMP_URL when
# set); stops at the first that fails, which keeps its old bytes.
windows_sign() {
    local pfx=$1 passfile file timestamp=()
    shift
    windows_sign_check "$pfx" || return 1
    if [ -n "${WINDOWS_TIMESTAMP_URL:-}" ]; then
        timestamp=(-ts "$WINDOWS_TIMESTAMP_URL")
    fi
    passfile=$(umask 077 && mktemp)
    printf '%s' "$WINDOWS_SIGNING_PASSWORD" >"$passfile"
    for file in "$@"; do
        rm -f "$file.signing"
        if ! osslsigncode sign -pkcs12 "$pfx" -readpass "$passfile" -n "Quillmoor" -h sha256 \
            "${timestamp[@]}" -in "$file" -out "$file.signing" >/dev/null 2>&1; then
            rm -f "$file.signing" "$passfile"
            echo "Cannot sign $file (osslsigncode failed)." >&2
            return 1
        fi
        mv "$file.signing" "$file"
        echo "Signed $file"
    done
    rm -f "$passfile"
}
