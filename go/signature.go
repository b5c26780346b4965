package relauncher

import (
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rsa"
	"crypto/sha256"
	"crypto/x509"
	"encoding/pem"
	"errors"
	"fmt"
	"strings"
)

// The longest signature read, in bytes. A DER ECDSA P-256 signature takes
// 72 at most.
const maxSignatureSize = 1024

// parsePublicKeys reads every PEM block "PUBLIC KEY" of text, each of which
// must be an EC P-256 SubjectPublicKeyInfo. Other blocks are passed over.
func parsePublicKeys(text string) ([]*ecdsa.PublicKey, error) {
	var keys []*ecdsa.PublicKey
	rest := []byte(text)
	for {
		var block *pem.Block
		block, rest = pem.Decode(rest)
		if block == nil {
			break
		}
		if block.Type != "PUBLIC KEY" {
			continue
		}
		parsed, err := x509.ParsePKIXPublicKey(block.Bytes)
		if err != nil {
			return nil, newError(ErrPublicKey, err, "public key %d is not a SubjectPublicKeyInfo", len(keys)+1)
		}
		key, ok := parsed.(*ecdsa.PublicKey)
		if !ok || key.Curve != elliptic.P256() {
			return nil, newError(ErrPublicKey, nil, "public key %d is %s, not an EC P-256 key", len(keys)+1,
				keyKind(parsed))
		}
		keys = append(keys, key)
	}
	if len(keys) == 0 {
		return nil, newError(ErrPublicKey, nil, "the public key text holds no PEM block \"PUBLIC KEY\"")
	}
	// pem.Decode passes over a block that it cannot read: a key broken in
	// the text would be dropped from it unseen.
	if begun := strings.Count(text, "-----BEGIN PUBLIC KEY-----"); begun != len(keys) {
		return nil, newError(ErrPublicKey, nil, "%d of the public key text's %d \"PUBLIC KEY\" blocks cannot be read",
			begun-len(keys), begun)
	}
	return keys, nil
}

func keyKind(key interface{}) string {
	switch key := key.(type) {
	case *ecdsa.PublicKey:
		return "an EC " + key.Curve.Params().Name + " key"
	case *rsa.PublicKey:
		return "an RSA key"
	case ed25519.PublicKey:
		return "an Ed25519 key"
	}
	return fmt.Sprintf("a %T", key)
}

// verifySignature tells whether signature, a DER ECDSA signature over the
// SHA-256 of data, was made by one of keys.
func verifySignature(keys []*ecdsa.PublicKey, data, signature []byte) error {
	if len(signature) > maxSignatureSize {
		return errors.New("the signature is longer than 1024 bytes")
	}
	digest := sha256.Sum256(data)
	for _, key := range keys {
		if ecdsa.VerifyASN1(key, digest[:], signature) {
			return nil
		}
	}
	if len(keys) == 1 {
		return errors.New("not signed by the public key")
	}
	return errors.New("not signed by any of the public keys")
}
