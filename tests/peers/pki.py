#!/usr/bin/python3
"""Makes a throw-away PKI for the TLS tests: a test root with an intermediate, a foreign root and
leaf certificates with the faults the certificate checks must find.

Usage: pki.py OUTPUT_DIR

Writes, for each leaf NAME: NAME.key (PKCS#8 PEM), NAME.pem (the leaf alone) and NAME-chain.pem
(the leaf and the issuers a server sends). Also root.pem (trust anchor), intermediate.pem,
foreign-root.pem and index.txt (one line per leaf: name and description).
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.utcnow()
DAY = datetime.timedelta(days=1)


def ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn):
    attrs = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "KST Test PKI")]
    if cn is not None:
        attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


def build(subject, key, issuer_name, issuer_key, ca=False, path_len=None, sans=None, eku=None,
          not_before=None, not_after=None, raw_san=None, cert_sign=True):
    b = (x509.CertificateBuilder()
         .subject_name(subject)
         .issuer_name(issuer_name)
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(not_before or NOW - DAY)
         .not_valid_after(not_after or NOW + 30 * DAY))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=path_len if ca else None), critical=True)
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=cert_sign, crl_sign=True,
                                          encipher_only=False, decipher_only=False), critical=True)
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                        critical=False)
    if sans is not None:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    if raw_san is not None:
        b = b.add_extension(x509.UnrecognizedExtension(x509.oid.ExtensionOID.SUBJECT_ALTERNATIVE_NAME,
                                                       raw_san), critical=False)
    if eku is not None:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def der_dns_names(names):
    """DER of a GeneralNames sequence of dNSName entries given as raw bytes (NULs allowed)."""
    def tlv(tag, body):
        n = len(body)
        if n < 128:
            return bytes([tag, n]) + body
        lb = n.to_bytes((n.bit_length() + 7) // 8, "big")
        return bytes([tag, 0x80 | len(lb)]) + lb + body
    return tlv(0x30, b"".join(tlv(0x82, n) for n in names))


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    root_key, inter_key, foreign_key = ec_key(), ec_key(), ec_key()
    root = build(name("KST Test Root"), root_key, name("KST Test Root"), root_key, ca=True)
    inter = build(name("KST Test Intermediate"), inter_key, root.subject, root_key, ca=True, path_len=0)
    foreign = build(name("KST Foreign Root"), foreign_key, name("KST Foreign Root"), foreign_key, ca=True)
    server_auth = [ExtendedKeyUsageOID.SERVER_AUTH]
    loc = [x509.DNSName("localhost")]
    leaves = []  # (name, key, cert, chain certs sent after the leaf, description)

    def leaf(n, desc, cn="localhost", sans=loc, key=None, issuer=inter, issuer_key=inter_key, chain=None,
             **kw):
        key = key or ec_key()
        cert = build(name(cn), key, issuer.subject, issuer_key, sans=sans, eku=kw.pop("eku", server_auth), **kw)
        leaves.append((n, key, cert, [inter] if chain is None else chain, desc))
        return key, cert

    leaf("localhost", "valid for localhost")
    leaf("ip", "valid for 127.0.0.1 (and localhost)", cn="127.0.0.1",
         sans=[x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")])
    leaf("ipv6", "valid for ::1", cn="::1", sans=[x509.IPAddress(ipaddress.ip_address("::1"))])
    leaf("rsa", "valid for localhost, RSA 2048", key=rsa.generate_private_key(65537, 2048))
    leaf("expired", "expired", not_before=NOW - 30 * DAY, not_after=NOW - DAY)
    leaf("notyet", "not yet valid", not_before=NOW + DAY, not_after=NOW + 30 * DAY)
    leaf("wronghost", "names other.test only", cn="other.test", sans=[x509.DNSName("other.test")])
    leaf("sanmismatch", "CN localhost but SAN other.test", sans=[x509.DNSName("other.test")])
    leaf("foreign", "issued by a root nobody trusts", issuer=foreign, issuer_key=foreign_key, chain=[foreign])
    leaf("nointermediate", "intermediate not sent", chain=[])
    leaf("clientauth", "client-authentication usage only", eku=[ExtendedKeyUsageOID.CLIENT_AUTH])
    leaf("weakkey", "RSA 1024 key", key=rsa.generate_private_key(65537, 1024))
    leaf("cnonly", "no SAN extension, CN localhost", sans=None)
    leaf("emptycn", "no SAN extension, no CN", cn=None, sans=None)
    leaf("wildcard", "SAN *.t.test", cn="*.t.test", sans=[x509.DNSName("*.t.test")])
    leaf("ipindns", "IP texts and an IP wildcard as DNS names only", cn="127.0.0.1",
         sans=[x509.DNSName("127.0.0.1"), x509.DNSName("*.0.0.1")])
    leaf("emptysan", "SAN extension without entries, CN localhost", sans=None, raw_san=b"\x30\x00")
    leaf("nulcn", "no SAN extension, CN with a NUL after localhost", cn="localhost\x00.evil.test", sans=None)
    leaf("nulsan", "SAN DNS name with a NUL after localhost", sans=None,
         raw_san=der_dns_names([b"localhost\x00.evil.test"]))
    # A self-signed leaf.
    sk = ec_key()
    ss = build(name("localhost"), sk, name("localhost"), sk, sans=loc, eku=server_auth)
    leaves.append(("selfsigned", sk, ss, [], "self-signed leaf"))
    # An issuer that is not a CA.
    nk = ec_key()
    notca_issuer = build(name("KST Not A CA"), nk, inter.subject, inter_key, sans=[x509.DNSName("notca.test")])
    leaf("notca", "issued by a certificate that is not a CA", issuer=notca_issuer, issuer_key=nk,
         chain=[notca_issuer, inter])

    # A CA below the intermediate, whose path length of 0 allows none.
    pk = ec_key()
    pathlen_issuer = build(name("KST Sub CA"), pk, inter.subject, inter_key, ca=True)
    leaf("pathlen", "issued by a CA below an intermediate of path length 0", issuer=pathlen_issuer,
         issuer_key=pk, chain=[pathlen_issuer, inter])
    # A CA whose key usage does not allow certificate signing.
    ck = ec_key()
    nocertsign_issuer = build(name("KST No Cert Sign CA"), ck, root.subject, root_key, ca=True,
                              cert_sign=False)
    leaf("nocertsign", "issued by a CA whose key usage lacks certificate signing", issuer=nocertsign_issuer,
         issuer_key=ck, chain=[nocertsign_issuer])

    # Two CA certificates that name each other as issuer, and a leaf under them.
    ka, kb = ec_key(), ec_key()
    cycle_a = build(name("KST Cycle A"), ka, name("KST Cycle B"), kb, ca=True)
    cycle_b = build(name("KST Cycle B"), kb, name("KST Cycle A"), ka, ca=True)
    leaf("cycle", "issuers that name each other in a cycle", issuer=cycle_a, issuer_key=ka, chain=[cycle_a, cycle_b])

    def write(path, data):
        with open(os.path.join(out, path), "wb") as f:
            f.write(data)

    write("root.pem", pem(root))
    write("intermediate.pem", pem(inter))
    write("foreign-root.pem", pem(foreign))
    with open(os.path.join(out, "index.txt"), "w") as index:
        for n, key, cert, chain, desc in leaves:
            write(n + ".key", key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
            write(n + ".pem", pem(cert))
            write(n + "-chain.pem", pem(cert) + b"".join(pem(c) for c in chain))
            index.write(f"{n}\t{desc}\n")
    print(out)


if __name__ == "__main__":
    main()
