// Drives the JavaScript client against a local backend; prints one JSON line of findings and
// exits non-zero on the first failed step.
const { createClient } = require('@supabase/supabase-js');

const url = process.env.BACKEND_URL;
const key = process.env.BACKEND_ANON_KEY;

function check(cond, step, detail) {
  if (!cond) {
    console.log(JSON.stringify({ ok: false, step, detail }));
    process.exit(1);
  }
}

async function main() {
  const opts = { auth: { persistSession: false, autoRefreshToken: false } };
  const a = createClient(url, key, opts);
  const b = createClient(url, key, opts);
  const stamp = Date.now();
  const emailA = `js-a-${stamp}@example.test`;
  const emailB = `js-b-${stamp}@example.test`;

  // A new address and a taken one are answered alike: a user, no session.
  let r = await a.auth.signUp({ email: emailA, password: 'password-a1' });
  check(!r.error && !r.data.session && r.data.user && r.data.user.email === emailA, 'signUp', r.error);
  const firstAnswer = Object.keys(r.data.user).sort().join();
  r = await a.auth.signUp({ email: emailA, password: 'password-a2' });
  check(!r.error && !r.data.session && r.data.user && Object.keys(r.data.user).sort().join() === firstAnswer, 'signUp twice', r.error);
  r = await a.auth.signInWithPassword({ email: emailA, password: 'wrong-one' });
  check(r.error && r.error.code === 'invalid_credentials', 'wrong password', r.error);
  r = await a.auth.signInWithPassword({ email: emailA, password: 'password-a1' });
  check(!r.error && r.data.user.email === emailA, 'signIn', r.error);
  const userA = r.data.user.id;
  r = await a.auth.refreshSession();
  check(!r.error && r.data.session && r.data.user.id === userA, 'refresh', r.error);
  r = await b.auth.signUp({ email: emailB, password: 'password-b1' });
  check(!r.error, 'signUp b', r.error);
  r = await b.auth.signInWithPassword({ email: emailB, password: 'password-b1' });
  check(!r.error && r.data.session, 'signIn b', r.error);

  // Realtime: subscribe before writing, then expect the insert.
  const received = [];
  const subscribed = new Promise((resolve, reject) => {
    a.channel('items-a')
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'test_items' }, (p) => received.push(p))
      .subscribe((status, err) => {
        if (status === 'SUBSCRIBED') resolve();
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err || new Error(status));
      });
  });
  await subscribed;

  r = await a.from('test_items').insert([
    { title: 'apple', rank: 1, tags: { kind: 'fruit', color: 'red' } },
    { title: 'Banana', rank: 2, tags: { kind: 'fruit' } },
    { title: 'carrot', rank: null, tags: { kind: 'veg' } },
  ]).select();
  check(!r.error && r.data.length === 3 && r.data.every((x) => x.user_id === userA), 'insert', r.error);
  const seqs = r.data.map((x) => x.user_seq);
  check(seqs[0] < seqs[1] && seqs[1] < seqs[2], 'user_seq grows', seqs);
  const apple = r.data[0];

  r = await a.from('test_items').select('title').ilike('title', '%an%');
  check(!r.error && r.data.length === 1 && r.data[0].title === 'Banana', 'ilike', r);
  r = await a.from('test_items').select('title').contains('tags', { kind: 'fruit' }).order('rank', { ascending: false });
  check(!r.error && r.data.map((x) => x.title).join() === 'Banana,apple', 'contains+order', r);
  r = await a.from('test_items').select('title').or('rank.gte.2,title.eq.carrot').order('title');
  check(!r.error && r.data.map((x) => x.title).join() === 'Banana,carrot', 'or', r);
  r = await a.from('test_items').select('title').order('rank', { ascending: true, nullsFirst: false }).limit(3);
  check(!r.error && r.data.map((x) => x.title).join() === 'apple,Banana,carrot', 'nulls last', r);
  r = await a.from('test_items').select('*').eq('id', apple.id).single();
  check(!r.error && r.data.title === 'apple', 'single', r.error);
  r = await a.from('test_items').select('*').eq('id', 'missing').maybeSingle();
  check(!r.error && r.data === null, 'maybeSingle', r.error);

  r = await a.from('test_items').upsert({ id: apple.id, title: 'apple 2' }, { onConflict: 'id' }).select().single();
  check(!r.error && r.data.title === 'apple 2' && r.data.rank === 1 && r.data.user_seq > seqs[2], 'upsert merge', r);

  // The other user sees none of it and cannot change it.
  r = await b.from('test_items').select('*');
  check(!r.error && r.data.length === 0, 'isolation read', r);
  r = await b.from('test_items').update({ title: 'stolen' }).eq('id', apple.id).select();
  check(!r.error && r.data.length === 0, 'isolation update', r);
  r = await b.from('test_items').upsert({ id: apple.id, title: 'stolen' }).select();
  check(r.error && r.error.code === '42501', 'isolation upsert', r);
  r = await b.from('test_items').insert({ title: 'forged', user_id: userA });
  check(r.error && r.error.code === '42501', 'forged owner', r);

  // Storage upload, public URL and download.
  const path = `${userA}/avatar-${stamp}.png`;
  const bytes = Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
  r = await a.storage.from('avatars').upload(path, bytes, { contentType: 'image/png', cacheControl: '3600', upsert: false });
  check(!r.error && r.data.path === path, 'upload', r.error);
  r = await a.storage.from('avatars').upload(path, bytes, { contentType: 'image/png' });
  check(r.error, 'upload twice', r);
  const pub = a.storage.from('avatars').getPublicUrl(path).data.publicUrl;
  const fetched = Buffer.from(await (await fetch(pub)).arrayBuffer());
  check(fetched.equals(bytes), 'public url', pub);
  r = await b.storage.from('avatars').upload(`${userA}/intruder.png`, bytes, { contentType: 'image/png' });
  check(r.error, 'upload into another folder', r);

  for (let i = 0; i < 100 && received.length < 3; i++) await new Promise((res) => setTimeout(res, 50));
  check(received.length === 3 && received[0].eventType === 'INSERT' && received[0].new.title === 'apple', 'realtime insert', received);

  await a.removeAllChannels();
  console.log(JSON.stringify({ ok: true }));
  process.exit(0);
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, step: 'exception', detail: String(e && e.stack || e) }));
  process.exit(1);
});
