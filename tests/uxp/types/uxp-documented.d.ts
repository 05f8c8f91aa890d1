// What the plug-in uses of Photoshop's UXP runtime that @adobe/cc-ext-uxp-types 7.3 does not
// declare, each as the UXP documentation describes it. Nothing here widens a declared
// member to `any`: a call the published declarations reject stays rejected.

// Global timers and the console of the UXP runtime ("Global members" of the UXP API).
declare function setTimeout(handler: () => void, timeout?: number): number;
declare function clearTimeout(id?: number): void;
declare var console: { log(...data: unknown[]): void; warn(...data: unknown[]): void; error(...data: unknown[]): void };

// fetch with its init as the documentation gives it: headers as a plain record and an
// AbortSignal; the published declaration only admits a Headers object and no signal. The
// bodies are among those the published declaration names (a text, a typed array).
declare function fetch(input: string, init?: {
    method?: string;
    headers?: Record<string, string>;
    body?: string | Uint8Array;
    signal?: AbortSignal;
}): Promise<Response>;

// require('uxp').storage.localFileSystem, the FileSystemProvider of the local file system.
declare module 'uxp' {
    namespace storage {
        const localFileSystem: FileSystemProvider;
    }
}

// The panel's markup: the plug-in only reads two elements by id and sets their text.
interface PanelElement { textContent: string | null; className: string }
declare var document: { getElementById(id: string): PanelElement | null };
