// Starts s3rver over TLS on a free loopback port for one test process.
//   node --openssl-legacy-provider s3rver_start.js DATA_DIR TLS_DIR BUCKET...
// TLS_DIR holds server.pem and server.key from make_ca.sh. Prints the port on one line once
// the server listens, then serves until its standard input closes (the test process ended).
// The legacy provider is needed on Node 17 and later: s3rver makes continuation tokens with DES.
'use strict';
const fs = require('fs');
const path = require('path');
const S3rver = require('s3rver');

// A second key pair whose secret differs from its access key, so that a test can look for the
// secret in what a program shows without finding the access key there.
require('s3rver/lib/models/account').DUMMY_ACCOUNT.createKeyPair('S3RVER2', 's3rver2-secret-5d8e1c');

const [dir, tls, ...buckets] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: dir,
  key: fs.readFileSync(path.join(tls, 'server.key')),
  cert: fs.readFileSync(path.join(tls, 'server.pem')),
  configureBuckets: buckets.map((name) => ({ name })),
});
server.run().then(
  (addr) => process.stdout.write(`${addr.port}\n`),
  (err) => {
    process.stderr.write(`s3rver: ${err.stack || err}\n`);
    process.exit(1);
  },
);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
