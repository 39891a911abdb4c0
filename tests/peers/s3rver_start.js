// Starts s3rver over TLS on a free loopback port for one test process.
//   node --openssl-legacy-provider s3rver_start.js DATA_DIR TLS_DIR BUCKET...
// TLS_DIR holds server.pem and server.key from make_ca.sh. Prints the port on one line once
// the server listens, then serves until its standard input closes (the test process ended).
// The legacy provider is needed on Node 17 and later: s3rver makes continuation tokens with DES.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const S3rver = require('s3rver');
const FilesystemStore = require('s3rver/lib/stores/filesystem');

// s3rver writes an uploaded object straight into its file, so a listing during the upload, or
// after a client that died half way, shows a partial object under the key. A real S3 stores
// an object only once its whole body has arrived; so does this one: the body goes to a file of
// another name (which listings skip) that takes the object's name at the end.
const putInPlace = FilesystemStore.prototype.putObject;
FilesystemStore.prototype.putObject = async function putWhole(object) {
  if (Buffer.isBuffer(object.content)) return putInPlace.call(this, object);
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const part = `${objectPath}.part-${crypto.randomBytes(6).toString('hex')}`;
  const md5 = crypto.createHash('md5');
  let size = 0;
  try {
    await new Promise((resolve, reject) => {
      const out = fs.createWriteStream(part);
      let ended = false;
      const cut = (err) => {
        out.destroy();
        reject(err || new Error('upload cut off'));
      };
      object.content.on('data', (chunk) => {
        md5.update(chunk);
        size += chunk.length;
      });
      object.content.on('end', () => {
        ended = true;
      });
      object.content.on('error', cut);
      object.content.on('close', () => ended || cut());
      out.on('error', cut);
      out.on('finish', () => (ended ? resolve() : cut()));
      object.content.pipe(out);
    });
    await fs.promises.rename(part, objectPath);
  } catch (err) {
    await fs.promises.rm(part, { force: true });
    throw err;
  }
  const digest = md5.digest('hex');
  await this.putMetadata(object.bucket, object.key, object.metadata, digest);
  return { size, md5: digest };
};

// s3rver keeps an object in a file named after its key, so the file system folds the key's "."
// and ".." parts ("a/../b" lands on "b", "a/./b" on "a/b") and the listing names another key. A
// real S3 keeps every key exactly as sent; so does this one: such parts are escaped in the file's
// name ("&" too, so that the escape itself reads back), the way s3rver escapes names on Windows.
const escapeDots = (part) => (part === '.' || part === '..' ? part.replace(/\./g, '&2e') : part);
FilesystemStore.encodeKeyPath = (key) => key.replace(/&/g, '&26').split('/').map(escapeDots).join('/');
FilesystemStore.decodeKeyPath = (keyPath) =>
  keyPath.replace(/&[0-9a-f]{2}/g, (ent) => Buffer.from(ent.slice(1), 'hex').toString());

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
// Requests go through what this peer adds before s3rver sees them. Every request is written
// to DATA_DIR/../requests.log as "METHOD URL MD5 COPY-SOURCE" (MD5: "md5" when Content-MD5 came,
// else "-"; COPY-SOURCE "-" when none), so that a test can tell what reached the service.
const log = path.join(dir, '..', 'requests.log');
const xmlAnswer = (ctx, status, body) => {
  ctx.status = status;
  ctx.type = 'application/xml';
  ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n${body}`;
};
server.middleware.unshift(async (ctx, next) => {
  const copySource = ctx.headers['x-amz-copy-source'];
  const md5 = ctx.headers['content-md5'] ? 'md5' : '-';
  fs.appendFileSync(log, `${ctx.method} ${ctx.url} ${md5} ${copySource || '-'}\n`);
  // s3rver decodes the copy source with decodeURI, which leaves "%40" and other reserved
  // escapes encoded, while S3 takes the whole header URL-encoded; so this peer hands s3rver the
  // form its decodeURI turns back into the key.
  if (copySource) ctx.headers['x-amz-copy-source'] = encodeURI(decodeURIComponent(copySource));
  // s3rver has no versioning: STASHWELL_PEER_VERSIONING names the status its buckets answer.
  if (ctx.method === 'GET' && 'versioning' in ctx.query && process.env.STASHWELL_PEER_VERSIONING) {
    return xmlAnswer(
      ctx,
      200,
      '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
        `<Status>${process.env.STASHWELL_PEER_VERSIONING}</Status></VersioningConfiguration>`,
    );
  }
  // A key that may not delete: STASHWELL_PEER_REFUSE_DELETE is "AccessDenied" (a policy without
  // s3:DeleteObject) or "ObjectLock" (a locked object).
  if (ctx.method === 'DELETE' && process.env.STASHWELL_PEER_REFUSE_DELETE) {
    return process.env.STASHWELL_PEER_REFUSE_DELETE === 'ObjectLock'
      ? xmlAnswer(
          ctx,
          400,
          '<Error><Code>InvalidRequest</Code><Message>Object is WORM protected and cannot be overwritten' +
            ' or deleted because of Object Lock retention</Message></Error>',
        )
      : xmlAnswer(ctx, 403, '<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>');
  }
  return next();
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
