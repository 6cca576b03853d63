#!/usr/bin/python3
"""Reads a DER PKCS#10 request with asn1crypto for the request tests.

request_tool.py attributes REQ.der
    one line per request attribute: its dotted type.
request_tool.py doc-hashes REQ.der
    one line per entry of the document-hashes attribute
    (1.3.6.1.4.1.97531.4.12): the dotted hash algorithm, the hash value in
    hex and the document information ("-" when absent).
"""
import sys

from asn1crypto import algos, core, csr

DOCUMENT_HASHES = '1.3.6.1.4.1.97531.4.12'


class DocumentHash(core.Sequence):
    _fields = [
        ('hash_algorithm', algos.DigestAlgorithm),
        ('hash_value', core.OctetString),
        ('doc_info', core.UTF8String, {'optional': True}),
    ]


class DocumentHashes(core.SequenceOf):
    _child_spec = DocumentHash


class SetOfAny(core.SetOf):
    _child_spec = core.Any


def attributes(request):
    info = request['certification_request_info']
    for attribute in info['attributes']:
        yield attribute['type'].dotted, attribute['values']


def main():
    command, path = sys.argv[1], sys.argv[2]
    with open(path, 'rb') as f:
        request = csr.CertificationRequest.load(f.read())
    for dotted, values in attributes(request):
        if command == 'attributes':
            print(dotted)
        elif command == 'doc-hashes' and dotted == DOCUMENT_HASHES:
            # The values of a type asn1crypto does not know stay one Any.
            if isinstance(values, core.Any):
                values = SetOfAny.load(values.dump())
            for value in values:
                hashes = DocumentHashes.load(value.dump())
                for entry in hashes:
                    info = entry['doc_info']
                    shown = info.native if isinstance(info, core.UTF8String) else '-'
                    print(entry['hash_algorithm']['algorithm'].dotted, entry['hash_value'].native.hex(), shown)


if __name__ == '__main__':
    main()
