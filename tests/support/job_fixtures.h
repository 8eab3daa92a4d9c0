#pragma once
// Keys and a signed job made once with the openssl tool; every platform's adapter must verify
// what OpenSSL signed. Test keys only, never to be trusted on a station. Made with
//   openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out factory.key.pem
//   openssl pkey -in factory.key.pem -pubout -out factory.pub.pem
//   openssl ecparam -name prime256v1 -genkey -noout -out other.key.pem
//   openssl pkey -in other.key.pem -pubout -out other.pub.pem
//   openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 | openssl pkey -pubout

namespace qz::test {

inline constexpr char kFactoryPublicPem[] = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEia5zFBet1PXtQnq7Tf9LcKlRMIqr
t2OwuwjSf/f04PFINsVHG545zS/lSio9S5JGQD86C082bniKkqA2LXrMtw==
-----END PUBLIC KEY-----
)";
inline constexpr char kFactoryPrivatePem[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgNVC/V2pFNGhYv7m3
99YLQseM0UxxnDj/1nmglVFJmmShRANCAASJrnMUF63U9e1CertN/0twqVEwiqu3
Y7C7CNJ/9/Tg8Ug2xUcbnjnNL+VKKj1LkkZAPzoLTzZueIqSoDYtesy3
-----END PRIVATE KEY-----
)";
// SEC1 form, as `openssl ecparam -genkey` writes it
inline constexpr char kOtherPrivatePem[] = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIIYba29g+VntLFei0rr8YPPCHL81tQrm/kHo4Jad8O82oAoGCCqGSM49
AwEHoUQDQgAEnDyMQBd6uXnNWsvRtL/ARtg8jBDUFVfQC3nmZbHdRgvpp9I4RSpw
pNYHzQVfC7KSf0KrolBQuB5XASvR4+cMFQ==
-----END EC PRIVATE KEY-----
)";
inline constexpr char kOtherPublicPem[] = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEnDyMQBd6uXnNWsvRtL/ARtg8jBDU
FVfQC3nmZbHdRgvpp9I4RSpwpNYHzQVfC7KSf0KrolBQuB5XASvR4+cMFQ==
-----END PUBLIC KEY-----
)";
inline constexpr char kP384PublicPem[] = R"(-----BEGIN PUBLIC KEY-----
MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEKUjtXlG5bPb5UYFv55T2S9akmM0AJrW7
ROM7Cf1XrpJzLPAc7QK+mUyjgg7XIvtlfd7blwyhRY1hTilsR60AcQEy63wDdYqs
pBQrf+Kl+rZP1RRWKPDQevmAhIaE9/0O
-----END PUBLIC KEY-----
)";

// SHA-256 of the factory key's SubjectPublicKeyInfo.
inline constexpr char kFactoryKeyId[] =
    "03b79d14c910d11c16f4296b6ed3d785862f5d7bc090ef232de8f6e3a47f2541";

// `openssl dgst -sha256 -sign factory.key.pem` over "qz670x-mp", as r || s.
inline constexpr char kFactorySignatureHex[] =
    "11d933aba2abf9165f4a757e7c56801b09e34c23da9c4c38efc579f8153a78a6"
    "b17effac19dcf166420d946df332e354865e917f835de795209da1f0b45ee0db";

// A small job (a three-byte image) signed by the factory key.
inline constexpr char kSignedSmallJob[] = R"({
  "format": "qz670x-mp job",
  "job": {
    "evb": false,
    "firmware_id": "5067",
    "image": {
      "base64": "AQID",
      "name": "a.bin",
      "sha256": "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81"
    },
    "mode": "developer",
    "name": "widget",
    "note": "for line 2",
    "overrides": {
      "product": "W"
    },
    "revision": "3",
    "serial": {
      "format": "W-##",
      "start": 1
    },
    "stations": [
      "S1"
    ],
    "target": {
      "pid": "6841",
      "vid": "1D6C"
    }
  },
  "signature": {
    "algorithm": "ECDSA P-256 SHA-256",
    "key": "03b79d14c910d11c16f4296b6ed3d785862f5d7bc090ef232de8f6e3a47f2541",
    "value": "GtSiRN2e2PU+dZhNKgeE2b5Qg9qQWuEM5CiQ+d93MoymQ2bycbZN7dsltlhJ0PZd/yIC74ViAncXvvnlfJCcwg=="
  },
  "version": 1
}
)";

}  // namespace qz::test
