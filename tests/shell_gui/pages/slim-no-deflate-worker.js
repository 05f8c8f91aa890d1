// The slimming worker in an engine without a deflate compression stream.
self.CompressionStream = undefined;
importScripts('generation/png-slim.js');
importScripts('generation/png-slim-worker.js');
